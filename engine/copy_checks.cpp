#include "engine/copy_checks.h"

#include <algorithm>

#include "codecs/jpeg_glue.h"

std::string copiedTileFault(vd_TIFFJPEGTileDecoder& decoder, const uint8_t* data,
                            uint32_t length, const vd_copied_tile_shape& shape,
                            uint32_t* streamEnd) {
    if (streamEnd)
        *streamEnd = 0;
    std::string fault = copiedJpegTileFault(data, length, shape);
    if (!fault.empty())
        return fault;
    int colourSpace = 0;
    const std::string why = decoder.readFault(data, length, &colourSpace, streamEnd);
    if (!why.empty())
        return "it does not decode (" + why + ")";
    // Its level declares one colour space for all its tiles, and readers decode every tile
    // by it: a tile coded in another would show in false colours, or not at all.
    if (shape.colourSpace != 0 && colourSpace != shape.colourSpace)
        return "it is coded as " + jpegColourSpaceName(colourSpace) + ", not " +
               jpegColourSpaceName(shape.colourSpace) + " as its level";
    return fault;
}

bool codedUnlikeItsLevel(vd_TIFFJPEGTileDecoder& decoder, const uint8_t* data, uint32_t length,
                         const vd_copied_tile_shape& shape) {
    vd_jpeg_sampling own;
    if (!data || !jpegFrameSampling(data, length, &own) ||
        (own.components != 1 && own.components != 3))
        return false;
    const int space = jpegStreamColourSpace(data, length);
    if (space != JCS_GRAYSCALE && space != JCS_RGB && space != JCS_YCbCr)
        return false;
    const bool unlike = own.components != shape.components ||
                        (shape.sampling.components != 0 && !(own == shape.sampling)) ||
                        (shape.colourSpace != 0 && space != shape.colourSpace);
    if (!unlike)
        return false;
    // Held to everything else its level asks of a copied tile.
    vd_copied_tile_shape ownShape = shape;
    ownShape.components = own.components;
    ownShape.sampling = {};
    ownShape.colourSpace = 0;
    return copiedTileFault(decoder, data, length, ownShape).empty();
}

namespace {

vd_ptr<vd_TIFFJPEGTileDecoder> newDecoder() {
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    return decoder;
}

}  // namespace

// Enough tiles read ahead that no thread waits for the reader, few enough that they stay a
// few megabytes.
vd_copy_checks::vd_copy_checks(int threads)
    : ahead_(size_t(std::clamp(threads, 0, 32) + 1) * 16), own_(newDecoder()) {
    for (int i = 0; i < std::clamp(threads, 0, 32); ++i)
        threads_.emplace_back([this] { work(); });
}

vd_copy_checks::~vd_copy_checks() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        unchecked_.clear();
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

size_t vd_copy_checks::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

void vd_copy_checks::add(vd_checked_tile tile) {
    auto slot = std::make_unique<Slot>();
    slot->tile = std::move(tile);
    std::lock_guard<std::mutex> lock(mutex_);
    unchecked_.push_back(slot.get());
    slots_.push_back(std::move(slot));
    work_.notify_one();
}

bool vd_copy_checks::take(vd_checked_tile* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (slots_.empty())
        return false;
    while (!slots_.front()->done) {
        // Waiting is checking: the oldest tile unchecked first, so the one wanted is soon done.
        if (!unchecked_.empty()) {
            checkNext(lock, *own_);
            continue;
        }
        done_.wait(lock);
    }
    *out = std::move(slots_.front()->tile);
    slots_.pop_front();
    return true;
}

void vd_copy_checks::work() {
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder = newDecoder();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !unchecked_.empty() || !ranges_.empty(); });
        if (quit_)
            return;
        if (!ranges_.empty()) {
            runRange(lock);
            continue;
        }
        checkNext(lock, *decoder);
        done_.notify_all();
    }
}

void vd_copy_checks::runRange(std::unique_lock<std::mutex>& lock) {
    const auto [from, to] = ranges_.front();
    ranges_.pop_front();
    const std::function<void(size_t, size_t)>* work = rangeWork_;
    ++rangesRunning_;
    lock.unlock();
    (*work)(from, to);
    lock.lock();
    if (--rangesRunning_ == 0 && ranges_.empty())
        rangesDone_.notify_all();
}

void vd_copy_checks::runInRanges(size_t count, const std::function<void(size_t, size_t)>& work) {
    // Ranges of 16 items at least: fewer are not worth waking a thread for.
    const size_t parts = std::min(threads_.size() + 1, std::max<size_t>(count / 16, 1));
    if (parts == 1) {
        work(0, count);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    rangeWork_ = &work;
    for (size_t i = 0; i < parts; ++i)
        ranges_.push_back({count * i / parts, count * (i + 1) / parts});
    work_.notify_all();
    // The caller takes ranges as the threads do, then waits for those still running.
    while (!ranges_.empty())
        runRange(lock);
    rangesDone_.wait(lock, [this] { return rangesRunning_ == 0 && ranges_.empty(); });
    rangeWork_ = nullptr;
}

void vd_copy_checks::checkNext(std::unique_lock<std::mutex>& lock, vd_TIFFJPEGTileDecoder& decoder) {
    Slot* slot = unchecked_.front();
    unchecked_.pop_front();
    lock.unlock();
    vd_checked_tile& t = slot->tile;
    if (t.unread && reader_) {
        reader_(t);
        t.unread = false;
    }
    if (t.raw) {
        uint32_t end = 0;
        t.fault = copiedTileFault(decoder, t.raw->getData(), t.raw->getSize(), t.shape, &end);
        t.recode = !t.fault.empty() &&
                   codedUnlikeItsLevel(decoder, t.raw->getData(), t.raw->getSize(), t.shape);
        // A tile that copies is cut to its end marker here, where the walk over its codes
        // found it, rather than on the thread that writes it.
        if (t.fault.empty())
            t.raw = jpegTileToItsEnd(t.raw.get(), end);
    }
    lock.lock();
    slot->done = true;
}
