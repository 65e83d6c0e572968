// Entropy decoding of a one-scan JPEG on a thread of its own, ahead of the thread that turns
// the coefficients into sample rows. The library's Huffman decoding runs in file order, the
// one part of a strip conversion nothing else could take over; on this thread it leaves the
// inverse DCT to the caller, and where the data allows, the thread shares the Huffman
// decoding itself out (vd_jpeg_scan_decoder) and only puts the blocks in order.
//
// The library's coefficient reader keeps the whole image's coefficients. Here its block
// arrays are rings of a few MCU rows instead, which the decoding thread fills in order and
// the caller empties in order: memory stays a few MCU rows, whatever the image height.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_scan_decoder.h"

class vd_stream;

class vd_jpeg_entropy_ahead final : private vd_jpeg_scan_decoder::Sink {
public:
    // MCU rows the rings hold: how far decoding may run ahead of the rows taken.
    static constexpr int kDefaultRingRows = 8;

    // Whether the decompressor, its header read and nothing started, holds its image in one
    // sequential scan of every component (one or three): the layout whose coefficients come
    // out once each, in row order.
    static bool suits(const jpeg_decompress_struct& cinfo);

    explicit vd_jpeg_entropy_ahead(int ringRows = kDefaultRingRows);
    ~vd_jpeg_entropy_ahead();  // stop()
    vd_jpeg_entropy_ahead(const vd_jpeg_entropy_ahead&) = delete;
    vd_jpeg_entropy_ahead& operator=(const vd_jpeg_entropy_ahead&) = delete;

    // Starts reading d's coefficients on a new thread; d must suit and stay untouched by the
    // caller until stop(). False when it does not suit or no thread could be made (d is then
    // as it was).
    //
    // With the stream d reads from (through jpegStreamSrc with sourceBytes of buffer), the
    // Huffman decoding itself is shared out over more threads where the scan allows it
    // (vd_jpeg_scan_decoder); data the library would not take silently is then decoded
    // again by the library from the start, the rows already handed on skipped.
    bool start(vd_jpeg_decompress* d, vd_stream* stream = nullptr, size_t sourceBytes = 0);

    // Threads that share out the Huffman decoding (0: the library decodes on the one
    // thread) and the size of the pieces they take, for every start from then on.
    // workers < 0 restores this machine's default: half the cores up to four, none below
    // four cores, where one thread alone would decode more slowly than the library.
    static void setSharedDecoding(int workers,
                                  size_t pieceBytes = vd_jpeg_scan_decoder::kDefaultPieceBytes);

    // Writes the next MCU row's samples into rows[c] (component c, v x 8 rows; a null entry
    // skips the component), as the library's raw-data read writes them: whole blocks of
    // the component's width, block rows below its height left alone. Waits for the
    // decoding thread. False when the row will never come: the data failed before it, or
    // the decoding was stopped.
    bool readRow(JSAMPARRAY rows[]);

    // Waits until the thread has read the file to its end (the end-of-image marker) and
    // says whether all of it was whole: false when the data failed, before the last row or
    // after it (bytes left over after the scan, a marker that does not belong there).
    // Call once every row was taken.
    bool finish();

    // Ends the thread (waking it when it waits for room) and gives the decompressor its own
    // coefficient arrays back. The decompressor is then the caller's again: destroyed when
    // the data failed, else at the end of its image.
    void stop();

    // Whether the data failed (the decompressor's error then says why); meaningful after
    // readRow or finish returned false.
    bool failed();

private:
    // One per component, in component order.
    struct Ring {
        int v = 1;               // block rows per MCU row
        int widthInBlocks = 0;   // blocks with samples in them
        int heightInBlocks = 0;
        int blocksPerRow = 0;    // with the MCUs' padding blocks
        int rows = 0;            // block rows the ring holds
        uint16_t quant[64] = {};
        std::unique_ptr<JBLOCK[]> blocks;
        std::vector<JBLOCKROW> rowPointers;
        // Where the library writes the rows the scan decoder has already handed on.
        std::unique_ptr<JBLOCK[]> spare;
        std::vector<JBLOCKROW> spareRows;
    };

    static jvirt_barray_ptr requestArray(j_common_ptr cinfo, int poolId, boolean preZero,
                                         JDIMENSION blocksPerRow, JDIMENSION rows,
                                         JDIMENSION maxAccess);
    static JBLOCKARRAY accessArray(j_common_ptr cinfo, jvirt_barray_ptr array,
                                   JDIMENSION startRow, JDIMENSION rows, boolean writable);
    static void progress(j_common_ptr cinfo);
    bool roomFor(int mcuRow);
    void run();
    // The scan decoder's way out: false when the library must decode (again).
    bool runShared();
    bool restartLibrary();
    void restoreLibrary();
    JBLOCKARRAY* blocksFor(unsigned mcuRow) override;
    void rowDone(unsigned mcuRow) override;

    const int ringRows_;
    vd_jpeg_decompress* d_ = nullptr;
    vd_stream* stream_ = nullptr;
    size_t sourceBytes_ = 0;
    std::unique_ptr<vd_jpeg_scan_decoder> shared_;
    std::vector<JBLOCKARRAY> sharedRows_;
    JDIMENSION skipRows_ = 0;  // MCU rows the library decodes only to get past them
    JDIMENSION givenRows_ = 0; // MCU rows the scan decoder was given ring rows for
    std::vector<std::unique_ptr<Ring>> rings_;
    size_t requested_ = 0;  // rings handed to the library so far
    JDIMENSION totalRows_ = 0;
    // The library's own entries, put back by stop().
    jvirt_barray_ptr (*libraryRequest_)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION,
                                        JDIMENSION) = nullptr;
    JBLOCKARRAY (*libraryAccess_)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION,
                                  boolean) = nullptr;
    void (*libraryProgress_)(j_common_ptr) = nullptr;
    void* libraryClientData_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    JDIMENSION decoded_ = 0;  // MCU rows complete in the rings
    JDIMENSION taken_ = 0;    // MCU rows turned into samples; their ring rows are free
    bool quantLatched_ = false;
    bool ended_ = false;      // the thread has left the library
    bool dataFailed_ = false; // it left on an error
    bool quit_ = false;
    std::thread thread_;
};
