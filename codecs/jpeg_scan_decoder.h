// Huffman decoding of a one-scan sequential JPEG shared out over several threads.
//
// The entropy-coded data has no index: where a block starts is known only by decoding
// everything before it. But Huffman codes fall back into step by themselves: a decoder
// started at an arbitrary bit soon reaches a block start that the true decoding also
// reaches, and from there on both decode the same blocks. So the scan is cut into pieces
// that worker threads decode at once, each from its piece's first byte, keeping every block
// it finds together with where the block starts. One thread then follows the true path
// through the pieces: it takes a kept block wherever one starts where the true path stands
// (same bit, same place in the MCU, same restart state) and decodes the few blocks before
// the first such match itself. What it delivers is what the library's own decoder writes,
// block for block.
//
// Anything else the library would not take silently (data that ends or breaks off, restart
// markers out of turn, values no 8-bit image has) ends the run as irregular at the MCU row
// where it is met, before that row is handed on: the caller decodes the rest with the
// library, which then says what it says. So does a scan that does not end where its last
// block ends, or is not followed by the end of the image: the run is then irregular after
// its last row, and the library reads the file to its end. A code that no table holds is
// damage the library would report too, as its bad-code warning: the run ends there as
// badCode, that row not handed on, and the caller says so without the library. Such a code
// can leave the rest of the scan in step, ending where it should: nothing else shows it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/jpeg_glue.h"

class vd_stream;

class vd_jpeg_scan_decoder {
public:
    // Where decoded blocks go. blocksFor(r) gives, per component in frame order, the block
    // rows of MCU row r (v rows of the component, as the library's coefficient arrays
    // hold them, padding blocks included), or null when the run must stop; its blocks are
    // zero. rowDone(r) says row r is complete.
    class Sink {
    public:
        virtual JBLOCKARRAY* blocksFor(unsigned mcuRow) = 0;
        virtual void rowDone(unsigned mcuRow) = 0;

    protected:
        ~Sink() = default;
    };

    enum class Outcome { complete, irregular, badCode, stopped };

    static constexpr size_t kDefaultPieceBytes = size_t(64) << 10;

    // pieceBytes: the size the scan is cut into (the last piece may be up to twice as
    // long); workers: threads that decode pieces.
    explicit vd_jpeg_scan_decoder(int workers, size_t pieceBytes = kDefaultPieceBytes);
    ~vd_jpeg_scan_decoder();
    vd_jpeg_scan_decoder(const vd_jpeg_scan_decoder&) = delete;
    vd_jpeg_scan_decoder& operator=(const vd_jpeg_scan_decoder&) = delete;

    // Takes the scan layout and tables of a decompressor whose header has been read (one
    // sequential Huffman scan of every component, 8-bit). False when this decoder does not
    // handle the file; the library then decodes it.
    bool prepare(const jpeg_decompress_struct& cinfo);

    // Decodes the scan whose data starts with the bytes the library's source still holds
    // (buffered) and goes on in the stream. rowsDone gets the number of MCU rows handed
    // to the sink; on irregular, the library's decoding from that row on is the truth; on
    // badCode, the row after them holds a code that is no code.
    Outcome run(const uint8_t* buffered, size_t bufferedBytes, vd_stream* rest, Sink& sink,
                unsigned* rowsDone);

    // After prepare, on one thread and without workers: whether the scan whose entropy-coded
    // data start at data, the stream going on to data + length, is whole as the library
    // reads it without a word: exactly the layout's blocks, each code one its table holds
    // and each value one an 8-bit image can have, a restart marker of the right number
    // after every interval, and nothing after the last block's byte but the end of the
    // image. False also where it cannot tell; the library's own reading then decides. When
    // whole, *through (when given) is how far past data its end marker ends.
    bool scanIsWhole(const uint8_t* data, size_t length, size_t* through = nullptr) const;

    // Makes a running run() return stopped soon; callable from any thread.
    void stop();

    struct Table;
    struct Piece;
    struct Layout;

private:
    struct Run;  // the state of one run()

    // The layout of the scan the decompressor's header describes, into a layout whose
    // tables may be those of an earlier scan; false when this decoder does not handle it.
    static bool describe(const jpeg_decompress_struct& cinfo, Layout& layout);
    void work();
    bool startWorkers(Run& r);
    void handOutPieces(Run& r);
    bool waitForPiece(const Piece& piece);
    void endWorkers(Run& r);

    const int workers_;
    const size_t pieceBytes_;
    std::unique_ptr<Layout> layout_;
    std::unique_ptr<Layout> spare_;  // the last layout not taken, for its tables

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Piece>> queue_;  // pieces waiting for a worker
    bool quit_ = false;
    bool finished_ = false;  // no more pieces will be queued
    std::atomic<bool> stopRequested_{false};
};
