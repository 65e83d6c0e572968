// A grey JPEG tile made a colour one without decoding it, for a level whose tiles are in
// colour: its pixels stay exactly what they were.
#pragma once

#include <cstdint>
#include <string>

#include "codecs/jpeg_tile_check.h"
#include "core/stream.h"

// Writes to out a colour JPEG stream of the grey stream's frame that decodes to its pixels:
// in YCbCr its luma coefficients and quantisation table as they are, sampled as sampling's
// first component (1 or 2 each way), and chroma sampled 1x1 with every coefficient zero (128,
// no colour, once decoded); in RGB (rgb) its one component three times, all sampled 1x1.
// Either is coded with Huffman tables made for it. The level's tiles' stream (level, when
// not null) gives the quantisation slots its components take and the chroma's tables, so that
// the tile's tables are its level's wherever the grey one's are. False, with the reason in a
// few words in *why, when the stream is no grey JPEG stream that reads, the sampling is not
// one of those, or its coefficients run past what 8-bit samples give (+-1023) and cannot be
// coded so: *outOfRange (when given) then says so, and the caller decodes the tile and codes
// its pixels again instead. What was written to out by then is no stream.
bool greyJpegAsColour(const uint8_t* data, uint32_t length, const vd_jpeg_sampling& sampling,
                      bool rgb, const uint8_t* level, uint32_t levelLength, vd_stream* out,
                      std::string* why, bool* outOfRange = nullptr);
