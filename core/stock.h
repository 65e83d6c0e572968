// The fixed answers an interface implementation gives for operations it does not need.
#pragma once

namespace vd_stock {

// Quality reported by sources and encoders that carry no JPEG quality.
inline constexpr int kQuality = 100;
// Pixel type of YCbCr objects and the verify output's JPEG colour space.
inline constexpr int kYCbCrPixelType = 3;
// Counts and flags that are always one.
inline constexpr int kOne = 1;
// Magnification of readers that carry none.
inline constexpr int kNoMagnification = 0;
// Resolution (micrometres per pixel) of readers that carry none.
inline constexpr double kNoResolution = 0.0;

}  // namespace vd_stock
