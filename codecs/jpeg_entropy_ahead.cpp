#include "codecs/jpeg_entropy_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include <jerror.h>

#include "core/stream.h"
#include "platform/jpeg_idct.h"
#include "platform/threads.h"

namespace {

vd_jpeg_entropy_ahead* owner(j_common_ptr cinfo) {
    return static_cast<vd_jpeg_entropy_ahead*>(cinfo->client_data);
}

}  // namespace

bool vd_jpeg_entropy_ahead::suits(const jpeg_decompress_struct& c) {
    if (c.progressive_mode || c.data_precision != 8)
        return false;
    if (c.num_components != 1 && c.num_components != 3)
        return false;
    // Components in separate scans would fill the rows once per scan.
    if (c.comps_in_scan != c.num_components)
        return false;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        if (ci.v_samp_factor < 1 || ci.h_samp_factor < 1 || ci.width_in_blocks == 0 ||
            ci.height_in_blocks == 0 || ci.DCT_scaled_size != DCTSIZE)
            return false;
    }
    return true;
}

vd_jpeg_entropy_ahead::vd_jpeg_entropy_ahead(int ringRows) : ringRows_(std::max(ringRows, 2)) {}

vd_jpeg_entropy_ahead::~vd_jpeg_entropy_ahead() { stop(); }

namespace {

std::atomic<int> gSharedWorkers{-1};
std::atomic<size_t> gPieceBytes{vd_jpeg_scan_decoder::kDefaultPieceBytes};

int sharedWorkers() {
    const int set = gSharedWorkers.load();
    if (set >= 0)
        return set;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 4 ? int(std::min(cores / 2, 4u)) : 0;
}

}  // namespace

void vd_jpeg_entropy_ahead::setSharedDecoding(int workers, size_t pieceBytes) {
    gSharedWorkers.store(workers < 0 ? -1 : workers);
    gPieceBytes.store(pieceBytes);
}

bool vd_jpeg_entropy_ahead::start(vd_jpeg_decompress* d, vd_stream* stream, size_t sourceBytes) {
    if (thread_.joinable() || !jpegUsable(d) || !d->cinfo.progress || !suits(d->cinfo))
        return false;
    const jpeg_decompress_struct& c = d->cinfo;
    rings_.clear();
    try {
        for (int i = 0; i < c.num_components; ++i) {
            const jpeg_component_info& ci = c.comp_info[i];
            auto ring = std::make_unique<Ring>();
            ring->v = ci.v_samp_factor;
            ring->widthInBlocks = int(ci.width_in_blocks);
            ring->heightInBlocks = int(ci.height_in_blocks);
            // The library's own array width: whole MCUs, padding blocks included.
            const int h = ci.h_samp_factor;
            ring->blocksPerRow = (int(ci.width_in_blocks) + h - 1) / h * h;
            ring->rows = ring->v * ringRows_;
            // Zeroed: the entropy decoder writes only a block's non-zero coefficients.
            ring->blocks.reset(new JBLOCK[size_t(ring->blocksPerRow) * size_t(ring->rows)]());
            ring->rowPointers.resize(size_t(ring->rows));
            for (int r = 0; r < ring->rows; ++r)
                ring->rowPointers[size_t(r)] = ring->blocks.get() + size_t(r) * ring->blocksPerRow;
            rings_.push_back(std::move(ring));
        }
    } catch (const std::bad_alloc&) {
        rings_.clear();
        return false;
    }
    d_ = d;
    totalRows_ = c.total_iMCU_rows;
    requested_ = 0;
    decoded_ = taken_ = 0;
    skipRows_ = givenRows_ = 0;
    quantLatched_ = ended_ = dataFailed_ = quit_ = false;
    stream_ = stream;
    sourceBytes_ = sourceBytes;
    shared_.reset();
    const int workers = sharedWorkers();
    if (stream && workers > 0 && c.src) {
        shared_ = std::make_unique<vd_jpeg_scan_decoder>(workers, gPieceBytes.load());
        // The tables the scan will latch when it starts: those defined by now.
        for (int i = 0; i < c.num_components && shared_; ++i) {
            const int n = c.comp_info[i].quant_tbl_no;
            const JQUANT_TBL* q = n >= 0 && n < NUM_QUANT_TBLS ? c.quant_tbl_ptrs[n] : nullptr;
            if (!q)
                shared_.reset();
            else
                std::copy(q->quantval, q->quantval + DCTSIZE2, rings_[size_t(i)]->quant);
        }
        if (shared_ && !shared_->prepare(c))
            shared_.reset();
        quantLatched_ = shared_ != nullptr;
        sharedRows_.assign(rings_.size(), nullptr);
    }
    jpeg_decompress_struct& m = d->cinfo;
    libraryRequest_ = m.mem->request_virt_barray;
    libraryAccess_ = m.mem->access_virt_barray;
    libraryProgress_ = m.progress->progress_monitor;
    libraryClientData_ = m.client_data;
    m.mem->request_virt_barray = requestArray;
    m.mem->access_virt_barray = accessArray;
    m.progress->progress_monitor = progress;
    m.client_data = this;
    try {
        // The one serial step of the whole run: it must not wait behind the savers, which
        // run above normal priority.
        thread_ = vd_platform::startThread([this] { run(); },
                                           vd_platform::vd_thread_priority::aboveNormal);
    } catch (const std::system_error&) {
        restoreLibrary();
        d_ = nullptr;
        return false;
    }
    return true;
}

void vd_jpeg_entropy_ahead::restoreLibrary() {
    if (!d_ || !jpegUsable(d_))
        return;
    jpeg_decompress_struct& m = d_->cinfo;
    m.mem->request_virt_barray = libraryRequest_;
    m.mem->access_virt_barray = libraryAccess_;
    m.progress->progress_monitor = libraryProgress_;
    m.client_data = libraryClientData_;
}

void vd_jpeg_entropy_ahead::run() {
    vd_jpeg_decompress* d = d_;
    if (shared_ && runShared())
        return;
    const bool ok = jpegRun(d, [d] { jpeg_read_coefficients(&d->cinfo); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        // An error met after the last row (bytes left over after the scan, a stray marker
        // before the end of the image) costs no row, but the image is damaged all the same:
        // finish() reports it.
        dataFailed_ = !ok && !quit_;
    }
    changed_.notify_all();
}

bool vd_jpeg_entropy_ahead::runShared() {
    const uint8_t* held = nullptr;
    const size_t heldBytes = jpegSourceHeld(&d_->cinfo, &held);
    unsigned rows = 0;
    const auto outcome = shared_->run(held, heldBytes, stream_, *this, &rows);
    using Outcome = vd_jpeg_scan_decoder::Outcome;
    // A code that is no code fails the read as the library's own warning would, in the row
    // the library would meet it in; a decompressor that takes damage quietly has the
    // library decode and warn instead.
    if (outcome == Outcome::badCode && d_->err.damageFails) {
        vd_jpeg_decompress* d = d_;
        // Ends as the library's error: its message kept, the decompressor destroyed.
        jpegRun(d, [d] { WARNMS(&d->cinfo, JWRN_HUFF_BAD_CODE); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            dataFailed_ = !quit_;
        }
        changed_.notify_all();
        return true;
    }
    if (outcome != Outcome::irregular && outcome != Outcome::badCode) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        return true;
    }
    // The library decodes from the start again; the rows already handed on go to spare
    // rows, and the row the data went wrong in is cleared of what was written of it.
    bool ready = true;
    try {
        for (auto& ring : rings_) {
            ring->spare.reset(new JBLOCK[size_t(ring->blocksPerRow) * size_t(ring->v)]);
            ring->spareRows.resize(size_t(ring->v));
            for (int r = 0; r < ring->v; ++r)
                ring->spareRows[size_t(r)] = ring->spare.get() + size_t(r) * ring->blocksPerRow;
            // Only a row the decoder was given holds anything of it: the ring row of one it
            // was not given may still be another row's, being read.
            if (givenRows_ > rows) {
                for (int b = 0; b < ring->v; ++b) {
                    JBLOCKROW blocks = ring->rowPointers[size_t((int(rows) * ring->v + b) % ring->rows)];
                    std::memset(static_cast<void*>(blocks), 0,
                                sizeof(JBLOCK) * size_t(ring->blocksPerRow));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        ready = false;
    }
    skipRows_ = rows;
    if (ready && restartLibrary())
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        dataFailed_ = !quit_;
    }
    changed_.notify_all();
    return true;
}

bool vd_jpeg_entropy_ahead::restartLibrary() {
    requested_ = 0;
    if (!stream_ || stream_->seek(0, kSeekStart) != 0)
        return false;
    vd_jpeg_decompress* d = d_;
    vd_stream* s = stream_;
    const size_t bytes = sourceBytes_;
    int result = 0;
    int* r = &result;
    return jpegRun(d, [d, s, bytes, r] {
               jpeg_abort_decompress(&d->cinfo);
               jpegStreamSrc(&d->cinfo, s, bytes);
               *r = jpeg_read_header(&d->cinfo, TRUE);
           }) &&
           result == JPEG_HEADER_OK;
}

JBLOCKARRAY* vd_jpeg_entropy_ahead::blocksFor(unsigned mcuRow) {
    if (!roomFor(int(mcuRow)))
        return nullptr;
    givenRows_ = std::max(givenRows_, JDIMENSION(mcuRow) + 1);
    for (size_t c = 0; c < rings_.size(); ++c) {
        Ring& ring = *rings_[c];
        sharedRows_[c] = ring.rowPointers.data() + size_t(int(mcuRow) * ring.v % ring.rows);
    }
    return sharedRows_.data();
}

void vd_jpeg_entropy_ahead::rowDone(unsigned mcuRow) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decoded_ = std::max(decoded_, JDIMENSION(mcuRow) + 1);
    }
    changed_.notify_all();
}

jvirt_barray_ptr vd_jpeg_entropy_ahead::requestArray(j_common_ptr cinfo, int, boolean,
                                                     JDIMENSION blocksPerRow, JDIMENSION rows,
                                                     JDIMENSION maxAccess) {
    vd_jpeg_entropy_ahead* self = owner(cinfo);
    // The coefficient controller asks for one array per component, in component order.
    if (self->requested_ >= self->rings_.size())
        jpegFail(cinfo, "Unexpected coefficient buffer request");
    Ring* ring = self->rings_[self->requested_].get();
    if (int(blocksPerRow) != ring->blocksPerRow || int(maxAccess) != ring->v ||
        rows < JDIMENSION(ring->heightInBlocks))
        jpegFail(cinfo, "Unexpected coefficient buffer layout");
    ++self->requested_;
    return reinterpret_cast<jvirt_barray_ptr>(ring);
}

bool vd_jpeg_entropy_ahead::roomFor(int mcuRow) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return quit_ || JDIMENSION(mcuRow) < taken_ + JDIMENSION(ringRows_); });
    return !quit_;
}

JBLOCKARRAY vd_jpeg_entropy_ahead::accessArray(j_common_ptr cinfo, jvirt_barray_ptr array,
                                               JDIMENSION startRow, JDIMENSION rows, boolean) {
    vd_jpeg_entropy_ahead* self = owner(cinfo);
    Ring* ring = reinterpret_cast<Ring*>(array);
    // One MCU row at a time, in order: the only access a one-scan read makes.
    if (rows == 0 || int(rows) > ring->v || startRow % JDIMENSION(ring->v) != 0)
        jpegFail(cinfo, "Unexpected coefficient buffer access");
    // Rows the scan decoder handed on before the data went wrong.
    if (startRow / JDIMENSION(ring->v) < self->skipRows_)
        return ring->spareRows.data();
    // Nothing of this frame needs destroying past here: a stop leaves through the library's
    // error exit.
    if (!self->roomFor(int(startRow) / ring->v))
        jpegFail(cinfo, "Decoding stopped");
    return ring->rowPointers.data() + startRow % JDIMENSION(ring->rows);
}

void vd_jpeg_entropy_ahead::progress(j_common_ptr cinfo) {
    vd_jpeg_entropy_ahead* self = owner(cinfo);
    if (self->libraryProgress_)
        self->libraryProgress_(cinfo);
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->quantLatched_) {
            // The tables are latched when the scan starts, before the first row is read.
            for (size_t c = 0; c < self->rings_.size(); ++c) {
                const JQUANT_TBL* q = d->comp_info[c].quant_table;
                if (!q)
                    break;
                std::copy(q->quantval, q->quantval + DCTSIZE2, self->rings_[c]->quant);
            }
            self->quantLatched_ = true;
        }
        const JDIMENSION done = std::min(d->input_iMCU_row, self->totalRows_);
        if (done > self->decoded_) {
            self->decoded_ = done;
            more = true;
        }
    }
    if (more)
        self->changed_.notify_all();
}

bool vd_jpeg_entropy_ahead::readRow(JSAMPARRAY rows[]) {
    JDIMENSION row;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        row = taken_;
        changed_.wait(lock, [&] { return quit_ || ended_ || decoded_ > row; });
        if (decoded_ <= row || quit_)
            return false;
    }
    uint8_t scratch[DCTSIZE * DCTSIZE * 2];
    for (size_t c = 0; c < rings_.size(); ++c) {
        Ring& ring = *rings_[c];
        JSAMPARRAY out = rows[c];
        for (int b = 0; b < ring.v; ++b) {
            const int blockRow = int(row) * ring.v + b;
            JBLOCKROW blocks = ring.rowPointers[size_t(blockRow % ring.rows)];
            if (out && blockRow < ring.heightInBlocks) {
                JSAMPARRAY lines = out + b * DCTSIZE;
                const ptrdiff_t stride = lines[1] - lines[0];
                bool even = true;
                for (int y = 2; y < DCTSIZE; ++y)
                    even = even && lines[y] == lines[0] + y * stride;
                if (even) {
                    vd_platform::idctIslowBlocks(blocks[0], size_t(ring.widthInBlocks), ring.quant,
                                         lines[0], stride);
                } else {
                    // Rows the caller placed apart: block by block through a small buffer.
                    for (int x = 0; x < ring.widthInBlocks; ++x) {
                        vd_platform::idctIslowBlocks(blocks[x], 1, ring.quant, scratch, DCTSIZE);
                        for (int y = 0; y < DCTSIZE; ++y)
                            std::memcpy(lines[y] + x * DCTSIZE, scratch + y * DCTSIZE, DCTSIZE);
                    }
                }
            }
            // Zeroed again for the row that comes next into this ring row.
            std::memset(static_cast<void*>(blocks), 0, sizeof(JBLOCK) * size_t(ring.blocksPerRow));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = row + 1;
    }
    changed_.notify_all();
    return true;
}

bool vd_jpeg_entropy_ahead::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return quit_ || ended_; });
    return ended_ && !dataFailed_;
}

bool vd_jpeg_entropy_ahead::failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataFailed_;
}

void vd_jpeg_entropy_ahead::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (shared_)
        shared_->stop();
    if (thread_.joinable())
        thread_.join();
    restoreLibrary();
    d_ = nullptr;
}
