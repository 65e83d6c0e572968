// Test helper: the quantised DCT coefficients of a JPEG stream, read with libjpeg, for
// comparing coefficient-domain operations block for block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_glue.h"

namespace lv_test {

// `block` does no bounds check: bx must be below wb and by below hb.
struct CoefComponent {
    int h = 0, v = 0, wb = 0, hb = 0;
    std::vector<JCOEF> blocks;  // wb x hb blocks of 64, row by row
    std::vector<UINT16> quant;  // 64 values, natural order
    const JCOEF* block(int bx, int by) const { return &blocks[(size_t(by) * wb + bx) * 64]; }
};

// `ok` is set only when every block row of every component was copied out; otherwise the sizes may
// be filled but the blocks are not.
struct CoefImage {
    bool ok = false;
    int width = 0, height = 0;
    unsigned restartInterval = 0;
    std::vector<CoefComponent> comps;
};

// Two guarded steps: the first reads the header and the coefficient arrays, the second copies them
// row by row. Sampling, block counts and quantisation tables are read between the two steps. On a
// failure in the first step the bridge has already destroyed the codec, so the early return skips
// jpegDestroy.
inline CoefImage readCoefficients(const uint8_t* bytes, size_t length) {
    CoefImage img;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return img;
    j_decompress_ptr c = &d.cinfo;
    jvirt_barray_ptr* arrays = nullptr;
    // The lambda captures by value, so it writes the arrays through this pointer.
    jvirt_barray_ptr** ap = &arrays;
    if (!jpegRun(&d, [c, bytes, length, ap] {
            jpeg_mem_src(c, bytes, static_cast<unsigned long>(length));
            jpeg_read_header(c, TRUE);
            *ap = jpeg_read_coefficients(c);
        })) {
        return img;
    }
    img.width = int(c->image_width);
    img.height = int(c->image_height);
    img.restartInterval = c->restart_interval;
    img.comps.resize(size_t(c->num_components));
    for (int i = 0; i < c->num_components; ++i) {
        auto& k = img.comps[size_t(i)];
        const auto& ci = c->comp_info[i];
        k.h = ci.h_samp_factor;
        k.v = ci.v_samp_factor;
        k.wb = int(ci.width_in_blocks);
        k.hb = int(ci.height_in_blocks);
        k.blocks.resize(size_t(k.wb) * k.hb * 64);
        k.quant.assign(ci.quant_table->quantval, ci.quant_table->quantval + 64);
    }
    // A pointer for the same reason: the second lambda fills the blocks of `img` through it.
    CoefImage* out = &img;
    img.ok = jpegRun(&d, [c, arrays, out] {
        for (int i = 0; i < c->num_components; ++i) {
            auto& k = out->comps[size_t(i)];
            for (int r = 0; r < k.hb; ++r) {
                // Asks for one block row at a time, read only. row[0] is that row's first block,
                // and the row's wb blocks lie one after another.
                JBLOCKARRAY row = (*c->mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(c), arrays[i], JDIMENSION(r), 1, FALSE);
                std::memcpy(&k.blocks[size_t(r) * k.wb * 64], row[0], size_t(k.wb) * sizeof(JBLOCK));
            }
        }
    });
    jpegDestroy(&d);
    return img;
}

inline CoefImage readCoefficients(const std::vector<uint8_t>& bytes) {
    return readCoefficients(bytes.data(), bytes.size());
}

// Compares every block of `got` with the block of `want` at the same place, `want` seen
// from pixel offset (px, py) (whole MCUs); returns the first difference, empty when equal.
inline std::string compareBlocks(const CoefImage& got, const CoefImage& want, int px = 0,
                                 int py = 0) {
    if (!got.ok || !want.ok)
        return "unreadable stream";
    if (got.comps.size() != want.comps.size())
        return "component counts differ";
    // The reference's largest sampling factors fix the MCU size: 8 * maxH pixels across.
    int maxH = 1, maxV = 1;
    for (const auto& k : want.comps) {
        maxH = std::max(maxH, k.h);
        maxV = std::max(maxV, k.v);
    }
    for (size_t c = 0; c < got.comps.size(); ++c) {
        const auto& g = got.comps[c];
        const auto& w = want.comps[c];
        if (g.h != w.h || g.v != w.v)
            return "sampling of component " + std::to_string(c) + " differs";
        if (g.quant != w.quant)
            return "quantisation of component " + std::to_string(c) + " differs";
        // The pixel offset becomes a block offset per component. In 4:2:0, maxH is 2 and px = 16
        // gives 16 * 2 / 16 = 2 luma blocks and 16 * 1 / 16 = 1 chroma block. An offset that is
        // not whole MCUs is truncated.
        const int dx = px * w.h / (maxH * 8), dy = py * w.v / (maxV * 8);
        for (int by = 0; by < g.hb; ++by)
            for (int bx = 0; bx < g.wb; ++bx) {
                const int sx = bx + dx, sy = by + dy;
                const std::string where = "component " + std::to_string(c) + " block " +
                                          std::to_string(bx) + "," + std::to_string(by);
                if (sx >= w.wb || sy >= w.hb)
                    return where + " lies outside the reference";
                if (std::memcmp(g.block(bx, by), w.block(sx, sy), 64 * sizeof(JCOEF)) != 0)
                    return where + " differs";
            }
    }
    return {};
}

}  // namespace lv_test
