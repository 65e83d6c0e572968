// The checks a stored JPEG tile passes before it is copied into a pyramid as it is. A copied
// tile is never decoded on its way, so whatever would not decode, or decode as something
// else, has to be found here: its header against the shape its level expects, then every
// Huffman code of its data, read as a decode reads them. Reading the codes costs several
// times what copying the tile does, so the checks run on threads of their own, ahead of the
// copy, while the tiles are still handed back one at a time in the order they were added:
// what is written does not depend on the number of threads. The same threads read the tiles
// (setReader), and before the copy the headers its levels' codings are counted from
// (runInRanges).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/rawtile.h"

struct vd_checked_tile {
    int x = 0, y = 0;
    // Still to be read, by the checks' reader (setReader), on the thread that checks it.
    bool unread = false;
    // null: the tile could not be loaded (not checked). One that copies is handed back cut to
    // its end marker (jpegTileToItsEnd).
    vd_ptr<vd_raw_tile> raw;
    vd_copied_tile_shape shape;
    std::string fault;  // why it cannot be copied; empty when it can
    // Refused only for its coding, otherwise whole: it is decoded and coded as its level's
    // tiles are instead.
    bool recode = false;
};

// Why the stored JPEG tile cannot be copied as a tile of that shape, in a few words ("" when
// it can), decoder reading its Huffman codes. streamEnd, when given, receives what that
// reading found of where its stream ends (readFault).
std::string copiedTileFault(vd_TIFFJPEGTileDecoder& decoder, const uint8_t* data,
                            uint32_t length, const vd_copied_tile_shape& shape,
                            uint32_t* streamEnd = nullptr);

// Whether a tile that cannot be copied as a tile of that shape is whole and refused only for
// its coding: its components, their sampling or its colour space (grey, RGB or YCbCr) are not
// its level's. Such a tile decodes, and can be coded again as its level's tiles are.
bool codedUnlikeItsLevel(vd_TIFFJPEGTileDecoder& decoder, const uint8_t* data, uint32_t length,
                         const vd_copied_tile_shape& shape);

class vd_copy_checks {
public:
    // threads: checking threads besides the caller's (0: the caller checks every tile).
    explicit vd_copy_checks(int threads);
    // Drops the tiles not taken and joins the threads.
    ~vd_copy_checks();
    vd_copy_checks(const vd_copy_checks&) = delete;
    vd_copy_checks& operator=(const vd_copy_checks&) = delete;

    // Tiles added and not yet taken, and how many of them keep every thread busy.
    size_t waiting();
    size_t ahead() const { return ahead_; }

    // How a tile added unread is read: on the thread that checks it, before its check. Set
    // before any such tile is added.
    void setReader(std::function<void(vd_checked_tile&)> reader) { reader_ = std::move(reader); }
    void add(vd_checked_tile tile);
    // The oldest tile added, its fault found; the caller checks tiles itself while it waits.
    // False when none waits.
    bool take(vd_checked_tile* out);

    // Runs work(from, to) over [0, count) split into ranges of 16 items at least, each range
    // on one thread, the checking threads and the caller's, and returns when all are done.
    // Not while tiles are being checked.
    void runInRanges(size_t count, const std::function<void(size_t, size_t)>& work);

private:
    struct Slot {
        vd_checked_tile tile;
        bool done = false;
    };
    void work();
    // Checks the oldest tile not yet taken for checking, with the lock released meanwhile.
    void checkNext(std::unique_lock<std::mutex>& lock, vd_TIFFJPEGTileDecoder& decoder);
    // Runs the first range not yet begun, with the lock released meanwhile.
    void runRange(std::unique_lock<std::mutex>& lock);

    const size_t ahead_;
    vd_ptr<vd_TIFFJPEGTileDecoder> own_;  // the caller's
    std::function<void(vd_checked_tile&)> reader_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::unique_ptr<Slot>> slots_;  // in the order added
    std::deque<Slot*> unchecked_;
    // runInRanges' ranges not yet begun, the work they are for, and how many are running.
    std::deque<std::pair<size_t, size_t>> ranges_;
    const std::function<void(size_t, size_t)>* rangeWork_ = nullptr;
    size_t rangesRunning_ = 0;
    std::condition_variable rangesDone_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};
