#include "codecs/jpeg_glue.h"

#include <jerror.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Ends the library call in progress as an error with the message already in err.
[[noreturn]] void leaveWithError(j_common_ptr cinfo, vd_jpeg_error_mgr* err) {
    jpeg_destroy(cinfo);
    err->destroyed = true;
    if (err->armed)
        std::longjmp(err->jump, 1);
    // Every library call runs inside the bridge; reaching this is a fault of ours, and an
    // error exit must not return into the library.
    std::fprintf(stderr, "JPEG library error outside a guarded call: %s\n", err->message);
    std::abort();
}

// The warnings libjpeg gives for damaged data: the file ends early, the entropy-coded data
// breaks off at a marker, holds a code that is no code, or does not end where its last
// block ends (bytes left over before the next marker). After any of them the pixels are not
// the file's: the library filled the rest in, or decoded blocks out of step. Bytes left
// over between the segments of the header, before the first scan, are skipped with no
// effect on the pixels and stay a warning, as do the notes on versions and colour
// transforms and on an odd progression script.
bool isDamageWarning(j_common_ptr cinfo, int code) {
    switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
        return true;
    case JWRN_EXTRANEOUS_DATA:
        return cinfo->is_decompressor &&
               reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > 0;
    default:
        return false;
    }
}

void emitMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<vd_jpeg_error_mgr*>(cinfo->err);
    if (level == -1 && err->damageFails && isDamageWarning(cinfo, err->pub.msg_code)) {
        err->lastCode = err->pub.msg_code;
        err->pub.format_message(cinfo, err->message);
        leaveWithError(cinfo, err);
    }
    if (err->libraryEmit)
        err->libraryEmit(cinfo, level);
}

void checkScanCount(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor)
        return;
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const auto* p = reinterpret_cast<const vd_jpeg_progress*>(cinfo->progress);
    if (d->input_scan_number <= p->maxScans)
        return;
    auto* err = reinterpret_cast<vd_jpeg_error_mgr*>(cinfo->err);
    err->lastCode = -1;
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans",
                  p->maxScans);
    leaveWithError(cinfo, err);
}

template <typename Obj>
void installErrorManager(Obj* obj) {
    obj->cinfo.err = jpeg_std_error(&obj->err.pub);
    obj->err.pub.error_exit = jpegErrorExitThrow;
    obj->err.libraryEmit = obj->err.pub.emit_message;
    obj->err.pub.emit_message = emitMessage;
    obj->err.armed = false;
    obj->err.destroyed = false;
    obj->err.damageFails = false;
    obj->err.lastCode = 0;
    obj->err.message[0] = 0;
}

// Both kinds of codec object are made the same way; create is the library's constructor
// for the kind.
template <typename Obj, typename Create>
bool createCodec(Obj* obj, Create create) {
    if (!obj)
        return false;
    std::memset(&obj->cinfo, 0, sizeof(obj->cinfo));
    installErrorManager(obj);
    obj->created = false;
    // Creation allocates and can fail; until it succeeds there is nothing to destroy.
    Obj* o = obj;
    const bool ok = jpegRun(&obj->err, [o, create] { create(&o->cinfo); });
    obj->created = ok;
    return ok;
}

}  // namespace

bool jpegCreateDecompress(vd_jpeg_decompress* obj) {
    if (!createCodec(obj, [](j_decompress_ptr c) {
            jpeg_CreateDecompress(c, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
        }))
        return false;
    // Beyond this the library asks for backing store, which it does not have: an error,
    // not an allocation the size of a forged header.
    obj->cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(jpegMemoryCap(), LONG_MAX));
    obj->progress.pub.progress_monitor = checkScanCount;
    obj->progress.maxScans = kJpegMaxScans;
    obj->cinfo.progress = &obj->progress.pub;
    return true;
}

uint64_t jpegMemoryCap() {
    static const uint64_t cap = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0)
            return uint64_t(4) << 30;
        return uint64_t(pages) * uint64_t(pageSize) / 4;
    }();
    return cap;
}

bool jpegCoefficientsFit(j_decompress_ptr cinfo, std::string* why) {
    if (!cinfo || !cinfo->comp_info)
        return false;
    // The library decodes in one pass, row by row, only a single interleaved scan.
    if (!cinfo->progressive_mode && cinfo->comps_in_scan >= cinfo->num_components)
        return true;
    uint64_t bytes = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        const jpeg_component_info& c = cinfo->comp_info[i];
        const uint64_t h = std::max(c.h_samp_factor, 1), v = std::max(c.v_samp_factor, 1);
        const uint64_t across = (uint64_t(c.width_in_blocks) + h - 1) / h * h;
        const uint64_t down = (uint64_t(c.height_in_blocks) + v - 1) / v * v;
        bytes += across * down * sizeof(JBLOCK);
    }
    if (bytes <= jpegMemoryCap())
        return true;
    if (why) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "JPEG needs %llu MiB for its scans, more than the %llu MiB allowed",
                      static_cast<unsigned long long>(bytes >> 20),
                      static_cast<unsigned long long>(jpegMemoryCap() >> 20));
        *why = text;
    }
    return false;
}

bool jpegCreateCompress(vd_jpeg_compress* obj) {
    return createCodec(obj, [](j_compress_ptr c) {
        jpeg_CreateCompress(c, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    });
}

void jpegErrorExitThrow(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<vd_jpeg_error_mgr*>(cinfo->err);
    err->lastCode = err->pub.msg_code;
    err->pub.format_message(cinfo, err->message);
    leaveWithError(cinfo, err);
}

void jpegFail(j_common_ptr cinfo, const char* text) {
    auto* err = reinterpret_cast<vd_jpeg_error_mgr*>(cinfo->err);
    err->lastCode = -1;
    std::snprintf(err->message, sizeof err->message, "%s", text);
    leaveWithError(cinfo, err);
}

void jpegDestroy(vd_jpeg_decompress* obj) {
    if (obj && obj->created && !obj->err.destroyed) {
        jpeg_destroy_decompress(&obj->cinfo);
        obj->err.destroyed = true;
    }
}

void jpegDestroy(vd_jpeg_compress* obj) {
    if (obj && obj->created && !obj->err.destroyed) {
        jpeg_destroy_compress(&obj->cinfo);
        obj->err.destroyed = true;
    }
}

void jpegAbort(vd_jpeg_decompress* obj) {
    j_decompress_ptr c = &obj->cinfo;
    if (!jpegRun(obj, [c] { jpeg_abort_decompress(c); }))
        jpegDestroy(obj);
}

void jpegAbort(vd_jpeg_compress* obj) {
    j_compress_ptr c = &obj->cinfo;
    if (!jpegRun(obj, [c] { jpeg_abort_compress(c); }))
        jpegDestroy(obj);
}

void jpegSaveMarkers(j_decompress_ptr cinfo, unsigned limit) {
    jpeg_save_markers(cinfo, JPEG_COM, limit);
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(cinfo, JPEG_APP0 + m, limit);
}

bool jpegGuard(vd_jpeg_error_mgr* err, void (*body)(void*), void* ctx) {
    if (!err || err->destroyed)
        return false;
    // An enclosing guard's jump point is kept and put back, so guards may nest.
    jmp_buf outer;
    const bool wasArmed = err->armed;
    if (wasArmed)
        std::memcpy(&outer, &err->jump, sizeof(jmp_buf));
    if (setjmp(err->jump) != 0) {
        err->armed = wasArmed;
        if (wasArmed)
            std::memcpy(&err->jump, &outer, sizeof(jmp_buf));
        return false;
    }
    err->armed = true;
    body(ctx);
    err->armed = wasArmed;
    if (wasArmed)
        std::memcpy(&err->jump, &outer, sizeof(jmp_buf));
    return true;
}

void jpegCopyTables(j_compress_ptr dst, j_decompress_ptr src) {
    auto copySlot = [dst](JHUFF_TBL* from, JHUFF_TBL** to) {
        if (!from) {
            *to = nullptr;
            return;
        }
        if (!*to)
            *to = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dst));
        std::memcpy((*to)->bits, from->bits, sizeof(from->bits));
        std::memcpy((*to)->huffval, from->huffval, sizeof(from->huffval));
        (*to)->sent_table = from->sent_table;
    };
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        copySlot(src->dc_huff_tbl_ptrs[i], &dst->dc_huff_tbl_ptrs[i]);
        copySlot(src->ac_huff_tbl_ptrs[i], &dst->ac_huff_tbl_ptrs[i]);
    }
}

namespace {

const jpeg_component_info* component(j_decompress_ptr cinfo, int i) {
    if (!cinfo || !cinfo->comp_info || i < 0 || i >= cinfo->num_components)
        return nullptr;
    return &cinfo->comp_info[i];
}

}  // namespace

int jpegComponentVSampFactor(j_decompress_ptr cinfo, int i) {
    const auto* c = component(cinfo, i);
    return c ? c->v_samp_factor : 0;
}

int jpegCompWidthInBlocks(j_decompress_ptr cinfo, int i) {
    const auto* c = component(cinfo, i);
    return c ? int(c->width_in_blocks) : 0;
}

int jpegComponentHeightInBlocks(j_decompress_ptr cinfo, int i) {
    const auto* c = component(cinfo, i);
    return c ? int(c->height_in_blocks) : 0;
}

int jpegCompFullBlocksPerRow(j_decompress_ptr cinfo, int i) {
    const auto* c = component(cinfo, i);
    if (!c || cinfo->max_h_samp_factor <= 0)
        return 0;
    return int(cinfo->image_width / (unsigned(cinfo->max_h_samp_factor) * 8u)) * c->h_samp_factor;
}

