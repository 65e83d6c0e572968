// The tile codec for JPEG-compressed raw tiles: decodes them, and merges, splits, crops and
// rotates them on their quantised DCT coefficients without decoding, so that pyramid levels
// built from JPEG sources keep the source's quantisation exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tile_decoder.h"

struct jpeg_decompress_struct;

class vd_TIFFJPEGTileDecoder : public vd_tileDecoder_base {
public:
    vd_TIFFJPEGTileDecoder();
    ~vd_TIFFJPEGTileDecoder() override;

    struct Size {
        int width = 0;
        int height = 0;
    };

    void getStreamImageSize(vd_stream* stream, int* width, int* height) override;
    bool isReady() override { return ready_; }
    bool canTranscode(vd_raw_tile* tile) override;
    bool splitRawTile(int column, int row, vd_raw_tile_pieces* pieces,
                      vd_raw_tile* tile) override;
    bool canSplitLeftRight(vd_raw_tile* tile) override;
    bool canSplitTopBottom(vd_raw_tile* tile) override;
    bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes,
                             uint32_t length, vd_image_container_base* y, vd_image_container_base* cb,
                             vd_image_container_base* cr) override;
    bool decodeRawTile(int column, int row, int level, const uint8_t* bytes, uint32_t length,
                       vd_image_container_base* container) override;
    bool reencodeRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out, int width,
                         int height) override;
    // Makes the tile a frame of width x height without decoding it: every block it has
    // keeps its place and its coefficients, so its pixels decode as before and a crop gives
    // the tile back. Past its edge the picture is flat, each block added carrying the DC of
    // the block before it (as the library fills a partial MCU), except that a chroma
    // component decoders up-sample gets its edge continued for one block, so that the
    // last pixels are up-sampled as in the tile itself. A frame smaller than the tile on
    // either axis is refused: that is a crop. The result is always sequential: a
    // progressive tile (Huffman or arithmetic) is coded again on its coefficients, at its
    // own size too, with Huffman tables computed for it; any other tile of the frame's size
    // is handed back as it is. A tile coded here whose codes do not read back (coefficients
    // past what 8-bit samples give, which an arithmetic coder writes and no decoder reads)
    // is refused: the caller decodes it and codes it again.
    bool padRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out, int width, int height);
    bool splitRawTileTopBottom(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* top,
                               vd_ptr<vd_raw_tile>* bottom) override;
    bool splitRawTileLeftRight(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* left,
                               vd_ptr<vd_raw_tile>* right) override;
    bool rotateRawTile(vd_raw_tile* tile, int turn, vd_ptr<vd_raw_tile>* out) override;
    void expectMergedQuads() override { mergedQuads_ = true; }
    bool mergeRawTiles(vd_raw_tile* topLeft, vd_raw_tile* topRight, vd_raw_tile* bottomLeft,
                       vd_raw_tile* bottomRight, vd_ptr<vd_raw_tile>* out) override;

    // Why a decode of the stream would fail, in the library's words ("" when it would not):
    // its header read as a decode reads it, every block's Huffman codes read into their
    // coefficients (neither dequantised nor transformed), and the stream read on to its end
    // marker. Whatever fails a decode of the tile's data fails here too, at a fraction of
    // the cost, for tiles that are copied without ever being decoded. colourSpace, when
    // given, receives the colour space the library decided from the header (a
    // J_COLOR_SPACE; JCS_UNKNOWN when the header could not be read). streamEnd, when given,
    // receives the length of the stream through the end marker its codes' walk met (what
    // jpegStreamEnd tells), 0 when only the library's reading vouched for it.
    std::string readFault(const uint8_t* bytes, uint32_t length, int* colourSpace = nullptr,
                          uint32_t* streamEnd = nullptr);
    std::string lastFailure() override { return fault_; }

    // Set by the owner that reads a pyramid: a tile whose frame is larger than the tile size
    // fails to decode, and tiles of a level's last column and row are cut to its edge size
    // (tile size 0: neither).
    int tileWidth = 0;
    int tileHeight = 0;
    std::vector<Size> edgeSizes;   // per level: last column's width, last row's height
    std::vector<Size> tileCounts;  // per level: columns, rows
    // Set by the owner whose tiles share one subsampling mode (1 to 4): planes are always
    // made at that mode, and a tile sampled otherwise is decoded to full-size samples and
    // reduced to it. 0: planes as each tile is sampled.
    int planeSampling = 0;

    // The library's codec objects, kept from one operation to the next: a decoder serves one
    // thread at a time, and every tile of a level built from JPEG sources passes through it.
    struct Codecs;

private:
    // The largest frame a decode takes: the file's tile, or a quad of them.
    int frameWidthLimit() const { return mergedQuads_ ? 2 * tileWidth : tileWidth; }
    int frameHeightLimit() const { return mergedQuads_ ? 2 * tileHeight : tileHeight; }

    // padRawTile without the read-back; outOfRange is set when the tile was coded here
    // from coefficients past what 8-bit samples give.
    bool padOnCoefficients(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out, int width, int height,
                           bool* outOfRange);
    bool decodePixels(int column, int row, int level, const uint8_t* bytes, uint32_t length,
                      vd_image_container_base* container);
    bool decodePlanes(int column, int row, int level, const uint8_t* bytes, uint32_t length,
                      vd_image_container_base* y, vd_image_container_base* cb,
                      vd_image_container_base* cr);
    // The frame is no larger than a decode takes; else says why in fault_.
    bool frameFits(jpeg_decompress_struct* c);
    // Why the decode failed: what a check of ours said, else the library's message.
    std::string faultOf(bool decoded);

    std::string fault_;  // why the last decode failed; empty after one that did not
    bool ready_ = false;
    bool mergedQuads_ = false;
    std::unique_ptr<Codecs> codecs_;
};

// A frame is no larger than the tile a file declares (tile size 0: any frame is); when it
// is, says so on the standard error stream.
bool frameWithinTile(uint32_t width, uint32_t height, int tileWidth, int tileHeight);

// The subsampling mode (1 to 4) of Y, Cb and Cr planes decoded from a frame of these
// sampling factors (Y first), from how many luma samples each chroma sample covers: a frame
// sampled 2x2 2x2 2x2 is 4:4:4 as much as one sampled 1x1 1x1 1x1. 5 (none) when the planes
// do not fit together as the engine's YCbCr tiles do: chroma components sampled apart,
// chroma finer than luma, or coarser by other than 1 or 2 on an axis.
int planeSamplingOfFactors(const int h[3], const int v[3]);

// A new decoder holding one reference: tile size 0, no level tables, not ready.
vd_TIFFJPEGTileDecoder* createTIFFJPEGTileDecoder();

// A raw tile of type 7 holding the whole stream (read from byte 0), recording the given
// image size, stored through out with one reference.
bool streamToRawTile(vd_stream* stream, vd_ptr<vd_raw_tile>* out, int width, int height);
