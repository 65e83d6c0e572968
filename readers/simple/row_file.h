// What the readers of uncompressed row files (bitmaps, PPM, headerless RGB, PNG) share: the
// file's length for checking header sizes, the reading of consecutive stored rows into the
// rows of a pixel buffer, and the conversion of the rows to the layout asked for.
#pragma once

#include <cstddef>
#include <cstdint>

class vd_stream;
class imageContainer;

// The stream's length in bytes, with its position put back; -1 when it cannot be told.
int64_t streamLength(vd_stream* stream);

// Seeks to offset and reads count stored rows of fileRowBytes each; the first rowBytes of
// each land in the next row of data (rows step bytes apart) and the rest (padding) is
// skipped. *delivered grows by one per complete row. False on a failed seek or a short
// read, with the rows read before it delivered.
bool readStoredRows(vd_stream* stream, int64_t offset, int64_t fileRowBytes, size_t rowBytes,
                    int count, uint8_t* data, int step, int* delivered);

// A whole image of the size and pixel type is a sane allocation for a file to ask for.
bool wholeImageAllowed(int width, int height, int pixelType);

// (Re)creates dst as width x rows of the pixel type with padded rows, cleared to 0; says
// "Failed to create destination container" on the standard error stream when refused.
bool createStripContainer(imageContainer* dst, int pixelType, int width, int rows);

// Converts the container in place to the pixel type asked for. Among the four 8-bit colour
// layouts (1 B,G,R; 2 B,G,R,A; 4 R,G,B; 5 R,G,B,A) every pair converts, an alpha being
// dropped or added as 255; other pairs convert as the container's own conversion does.
bool convertRows(imageContainer* c, int to);
