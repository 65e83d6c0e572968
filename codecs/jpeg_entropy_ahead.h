// Entropy decoding of a one-scan JPEG on a thread of its own, ahead of the thread that turns
// the coefficients into sample rows. Huffman decoding has to run in file order and cannot be
// shared out; the inverse DCT can. Splitting the two leaves the decoding thread, the one
// part of a strip conversion nothing else can take over, only the part that must be serial.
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

class vd_jpeg_entropy_ahead {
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
    bool start(vd_jpeg_decompress* d);

    // Writes the next MCU row's samples into rows[c] (component c, v x 8 rows; a null entry
    // skips the component), as the library's raw-data read writes them: whole blocks of
    // the component's width, block rows below its height left alone. Waits for the
    // decoding thread. False when the row will never come: the data failed before it, or
    // the decoding was stopped.
    bool readRow(JSAMPARRAY rows[]);

    // Ends the thread (waking it when it waits for room) and gives the decompressor its own
    // coefficient arrays back. The decompressor is then the caller's again: destroyed when
    // the data failed, else at the end of its image.
    void stop();

    // Whether a row was refused because the data failed (the decompressor's error then
    // says why); meaningful after readRow returned false.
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
    };

    static jvirt_barray_ptr requestArray(j_common_ptr cinfo, int poolId, boolean preZero,
                                         JDIMENSION blocksPerRow, JDIMENSION rows,
                                         JDIMENSION maxAccess);
    static JBLOCKARRAY accessArray(j_common_ptr cinfo, jvirt_barray_ptr array,
                                   JDIMENSION startRow, JDIMENSION rows, boolean writable);
    static void progress(j_common_ptr cinfo);
    bool roomFor(int mcuRow);
    void run();
    void restoreLibrary();

    const int ringRows_;
    vd_jpeg_decompress* d_ = nullptr;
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
    bool dataFailed_ = false; // it left on an error before the last row
    bool quit_ = false;
    std::thread thread_;
};
