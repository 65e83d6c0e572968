#include "codecs/jpeg_recolour.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_stream_info.h"

namespace {

// What the two codec passes share: plain values and pointers only (the library's error exit
// jumps over the frames in between).
struct GreyCoefficients {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    int components = 0;
    unsigned width = 0, height = 0;
    unsigned blocksWide = 0, blocksHigh = 0;  // of its one component
    UINT16 quant[DCTSIZE2] = {};
    bool quantKnown = false;
    JCOEF* blocks = nullptr;  // blocksWide x blocksHigh blocks, row by row
};

// The quantisation slot of each component, and the chroma's tables.
struct LevelSlots {
    int slot[3] = {0, 0, 0};
    UINT16 chroma[3][DCTSIZE2] = {};
};

unsigned roundUp(unsigned value, unsigned step) {
    return (value + step - 1) / step * step;
}

// The grey stream's header, quantisation table and coefficients into g, whose blocks go to
// blocks. "" when read; else why not, in a few words.
std::string readGreyCoefficients(const uint8_t* data, uint32_t length, GreyCoefficients* g,
                                 std::vector<JCOEF>* blocks) {
    g->data = data;
    g->length = length;
    GreyCoefficients* gp = g;
    vd_jpeg_decompress d{};
    if (!jpegCreateDecompress(&d))
        return "no decoder could be made for it";
    j_decompress_ptr dc = &d.cinfo;
    // The header first, so that the coefficients have a place of their own to go to.
    bool ok = jpegRun(&d, [dc, gp] {
        jpeg_mem_src(dc, gp->data, gp->length);
        jpeg_read_header(dc, TRUE);
        gp->components = dc->num_components;
        gp->width = dc->image_width;
        gp->height = dc->image_height;
    });
    g->blocksWide = (g->width + DCTSIZE - 1) / DCTSIZE;
    g->blocksHigh = (g->height + DCTSIZE - 1) / DCTSIZE;
    // Its coefficients are held twice, here and in the library's buffer.
    const bool fits =
        uint64_t(g->blocksWide) * g->blocksHigh * sizeof(JBLOCK) * 2 <= jpegMemoryCap();
    if (ok && g->components == 1 && !fits) {
        jpegDestroy(&d);
        return "its frame is too large";
    }
    if (ok && g->components == 1) {
        blocks->assign(size_t(g->blocksWide) * g->blocksHigh * DCTSIZE2, 0);
        g->blocks = blocks->data();
        ok = jpegRun(&d, [dc, gp] {
            jvirt_barray_ptr* arrays = jpeg_read_coefficients(dc);
            const jpeg_component_info* comp = &dc->comp_info[0];
            if (comp->quant_table) {
                std::memcpy(gp->quant, comp->quant_table->quantval, sizeof gp->quant);
                gp->quantKnown = true;
            }
            const JDIMENSION wide = std::min<JDIMENSION>(comp->width_in_blocks, gp->blocksWide);
            const JDIMENSION high = std::min<JDIMENSION>(comp->height_in_blocks, gp->blocksHigh);
            for (JDIMENSION r = 0; r < high; ++r) {
                JBLOCKARRAY row = (*dc->mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(dc), arrays[0], r, 1, FALSE);
                std::memcpy(gp->blocks + size_t(r) * gp->blocksWide * DCTSIZE2, row[0],
                            size_t(wide) * sizeof(JBLOCK));
            }
            jpeg_finish_decompress(dc);
        });
    }
    const std::string readWhy = jpegFailureMessage(&d);
    jpegDestroy(&d);
    if (!ok)
        return "it does not decode (" + readWhy + ")";
    if (g->components != 1)
        return "it is not grey";
    if (!g->quantKnown)
        return "it has no quantisation table";
    return {};
}

// The level's slots, and its chroma's table where it has one apart from its luma's; the
// defaults for an RGB tile, or where the level's stream does not tell.
LevelSlots levelSlots(const uint8_t* level, uint32_t levelLength, bool rgb) {
    LevelSlots slots;
    if (rgb || !level || !levelLength)
        return slots;
    vd_jpeg_stream_info info;
    info.init();
    info.data = level;
    info.length = levelLength;
    info.parse(false);
    if (!info.valid || info.componentCount != 3)
        return slots;
    for (int i = 0; i < 3; ++i)
        slots.slot[i] = std::min<int>(info.components[size_t(i)].quantIndex, 3);
    for (int i = 1; i < 3; ++i) {
        const auto& table = info.quantTables[size_t(slots.slot[i])];
        if (slots.slot[i] != slots.slot[0] && table.size() == DCTSIZE2)
            for (int k = 0; k < DCTSIZE2; ++k)
                slots.chroma[i][k] = UINT16(table[size_t(k)]);
        else
            slots.slot[i] = slots.slot[0];
    }
    return slots;
}

// The grey coefficients as the luma of a colour stream sampled h x v (or as all three planes
// of an RGB one) into out, with the encoder c made; false when the library gave up (its words
// in c's error).
bool writeColourCoefficients(vd_jpeg_compress* c, const GreyCoefficients& g,
                             const LevelSlots& slots, int h, int v, bool rgb, vd_stream* out) {
    const GreyCoefficients* gp = &g;
    const LevelSlots* sp = &slots;
    j_compress_ptr cc = &c->cinfo;
    const int hs = h, vs = v;
    const bool asRgb = rgb;
    return jpegRun(c, [cc, gp, sp, hs, vs, asRgb, out] {
        cc->image_width = gp->width;
        cc->image_height = gp->height;
        cc->input_components = 3;
        cc->in_color_space = asRgb ? JCS_RGB : JCS_YCbCr;
        jpeg_set_defaults(cc);
        jpeg_set_colorspace(cc, asRgb ? JCS_RGB : JCS_YCbCr);
        jpegStreamDest(cc, out);
        // The luma takes the grey one's table; the chroma, all zeros, reads the same by any.
        for (int i = 0; i < NUM_QUANT_TBLS; ++i)
            cc->quant_tbl_ptrs[i] = nullptr;
        for (int i = 0; i < 3; ++i) {
            JQUANT_TBL** slot = &cc->quant_tbl_ptrs[sp->slot[i]];
            if (*slot)
                continue;
            *slot = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(cc));
            std::memcpy((*slot)->quantval, i == 0 ? gp->quant : sp->chroma[i],
                        sizeof gp->quant);
        }
        jvirt_barray_ptr arrays[3];
        for (int i = 0; i < 3; ++i) {
            jpeg_component_info* comp = &cc->comp_info[i];
            comp->quant_tbl_no = sp->slot[i];
            comp->h_samp_factor = i == 0 ? hs : 1;
            comp->v_samp_factor = i == 0 ? vs : 1;
            const unsigned wide = i == 0 ? roundUp(gp->blocksWide, unsigned(hs))
                                         : (gp->width + 8u * hs - 1) / (8u * hs);
            const unsigned high = i == 0 ? roundUp(gp->blocksHigh, unsigned(vs))
                                         : (gp->height + 8u * vs - 1) / (8u * vs);
            arrays[i] = (*cc->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(cc),
                                                        JPOOL_IMAGE, TRUE, wide, high,
                                                        JDIMENSION(comp->v_samp_factor));
        }
        cc->optimize_coding = TRUE;
        jpeg_write_coefficients(cc, arrays);
        for (int i = 0; i < 3; ++i) {
            const jpeg_component_info* comp = &cc->comp_info[i];
            const bool luma = i == 0 || asRgb;
            const JDIMENSION wide = roundUp(comp->width_in_blocks, unsigned(comp->h_samp_factor));
            const JDIMENSION high =
                roundUp(comp->height_in_blocks, unsigned(comp->v_samp_factor));
            for (JDIMENSION r = 0; r < high; ++r) {
                JBLOCKARRAY row = (*cc->mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(cc), arrays[i], r, 1, TRUE);
                std::memset(row[0], 0, size_t(wide) * sizeof(JBLOCK));
                if (!luma || r >= gp->blocksHigh)
                    continue;
                std::memcpy(row[0], gp->blocks + size_t(r) * gp->blocksWide * DCTSIZE2,
                            size_t(std::min<JDIMENSION>(wide, gp->blocksWide)) * sizeof(JBLOCK));
            }
        }
        jpeg_finish_compress(cc);
    });
}

}  // namespace

bool greyJpegAsColour(const uint8_t* data, uint32_t length, const vd_jpeg_sampling& sampling,
                      bool rgb, const uint8_t* level, uint32_t levelLength, vd_stream* out,
                      std::string* why, bool* outOfRange) {
    if (outOfRange)
        *outOfRange = false;
    const auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (!data || length == 0 || !out)
        return fail("it holds no bytes");
    const int h = sampling.components == 3 ? sampling.h[0] : 0;
    const int v = sampling.components == 3 ? sampling.v[0] : 0;
    const bool chromaWhole = sampling.components == 3 && sampling.h[1] == 1 &&
                             sampling.v[1] == 1 && sampling.h[2] == 1 && sampling.v[2] == 1;
    if (!chromaWhole || h < 1 || h > 2 || v < 1 || v > 2 || (rgb && (h != 1 || v != 1)))
        return fail("its level is sampled " + samplingText(sampling) +
                    ", which no grey tile is made into without decoding it");

    GreyCoefficients g;
    std::vector<JCOEF> blocks;
    const std::string readWhy = readGreyCoefficients(data, length, &g, &blocks);
    if (!readWhy.empty())
        return fail(readWhy);
    vd_jpeg_compress c{};
    if (!jpegCreateCompress(&c))
        return fail("no encoder could be made for it");
    const bool ok =
        writeColourCoefficients(&c, g, levelSlots(level, levelLength, rgb), h, v, rgb, out);
    const std::string writeWhy = c.err.destroyed ? std::string(c.err.message) : std::string();
    jpegDestroy(&c);
    if (ok)
        return true;
    // Coefficients within +-1023 code with every Huffman table the library makes (DC
    // differences of size 11 at most, AC of size 10); past that the write may fail.
    if (outOfRange)
        *outOfRange = !std::all_of(blocks.begin(), blocks.end(),
                                   [](JCOEF k) { return k >= -1023 && k <= 1023; });
    return fail("it cannot be coded in colour (" + writeWhy + ")");
}
