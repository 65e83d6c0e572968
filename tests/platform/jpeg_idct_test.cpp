// The accurate integer inverse DCT: the same samples as libjpeg's own decoder on images
// libjpeg encoded, and every compiled vector target the same bytes as the scalar reference
// for any coefficients at all.
#include "platform/jpeg_idct.h"
#include "platform/pixels.h"

#include "codecs/jpeg_glue.h"
#include "support/vector_targets.h"
#include "support/jpeg_fixtures.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace vd_platform;

namespace {

// One component's samples, whole blocks; room for whole iMCU rows and columns past them.
struct Plane {
    size_t blocksWide = 0, blocksHigh = 0;
    size_t stride = 0;
    std::vector<uint8_t> px;
    void size(const jpeg_component_info& ci) {
        blocksWide = ci.width_in_blocks;
        blocksHigh = ci.height_in_blocks;
        stride = (blocksWide + size_t(ci.h_samp_factor)) * 8;
        px.assign(stride * (blocksHigh + size_t(ci.v_samp_factor)) * 8, 0);
    }
};

// Gradients, noise and hard edges side by side, different in every channel.
std::vector<uint8_t> hardPixels(int w, int h, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                int v;
                if (x < w / 3)
                    v = (x * 7 + y * (3 + c)) & 255;
                else if (x < 2 * w / 3)
                    v = int(rng() & 255);
                else
                    v = ((x / (1 + c) + y / 3) & 1) ? 255 : 0;
                px[(size_t(y) * w + x) * channels + c] = uint8_t(v);
            }
    return px;
}

// Every component as libjpeg's default decoder gives it as raw planes (no upsampling).
bool libjpegPlanes(const std::vector<uint8_t>& file, std::vector<Plane>& planes) {
    vd_jpeg_decompress d;
    std::vector<JSAMPROW> rows;
    if (!jpegCreateDecompress(&d))
        return false;
    vd_jpeg_decompress* dp = &d;
    std::vector<Plane>* pp = &planes;
    std::vector<JSAMPROW>* rp = &rows;
    const bool ok = jpegRun(&d, [dp, pp, rp, &file] {
        jpeg_decompress_struct& ci = dp->cinfo;
        jpeg_mem_src(&ci, file.data(), file.size());
        jpeg_read_header(&ci, TRUE);
        ci.raw_data_out = TRUE;
        ci.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&ci);
        const size_t comps = size_t(ci.num_components), maxRows = size_t(ci.max_v_samp_factor) * 8;
        pp->resize(comps);
        for (size_t c = 0; c < comps; ++c)
            (*pp)[c].size(ci.comp_info[c]);
        rp->resize(comps * maxRows);
        JSAMPARRAY arrays[4] = {};
        for (size_t imcu = 0; ci.output_scanline < ci.output_height; ++imcu) {
            for (size_t c = 0; c < comps; ++c) {
                Plane& p = (*pp)[c];
                const size_t compRows = size_t(ci.comp_info[c].v_samp_factor) * 8;
                arrays[c] = rp->data() + c * maxRows;
                for (size_t i = 0; i < compRows; ++i)
                    arrays[c][i] = p.px.data() + (imcu * compRows + i) * p.stride;
            }
            jpeg_read_raw_data(&ci, arrays, JDIMENSION(maxRows));
        }
        jpeg_finish_decompress(&ci);
    });
    jpegDestroy(&d);
    return ok;
}

// Every component from the file's coefficients through our inverse DCT, one block row per
// call.
bool ourPlanes(const std::vector<uint8_t>& file, std::vector<Plane>& planes,
               void (*idct)(const int16_t*, size_t, const uint16_t*, uint8_t*, ptrdiff_t)) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    vd_jpeg_decompress* dp = &d;
    std::vector<Plane>* pp = &planes;
    const bool ok = jpegRun(&d, [dp, pp, idct, &file] {
        jpeg_decompress_struct& ci = dp->cinfo;
        jpeg_mem_src(&ci, file.data(), file.size());
        jpeg_read_header(&ci, TRUE);
        jvirt_barray_ptr* coefs = jpeg_read_coefficients(&ci);
        const size_t comps = size_t(ci.num_components);
        pp->resize(comps);
        for (size_t c = 0; c < comps; ++c) {
            const jpeg_component_info& comp = ci.comp_info[c];
            Plane& p = (*pp)[c];
            p.size(comp);
            for (JDIMENSION by = 0; by < comp.height_in_blocks; ++by) {
                JBLOCKARRAY row = (*ci.mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(&ci), coefs[c], by, 1, FALSE);
                idct(row[0][0], p.blocksWide, comp.quant_table->quantval,
                     p.px.data() + by * 8 * p.stride, ptrdiff_t(p.stride));
            }
        }
        jpeg_finish_decompress(&ci);
    });
    jpegDestroy(&d);
    return ok;
}

// The first block whose samples differ, as text; empty when all agree.
std::string firstDifference(const std::vector<Plane>& want, const std::vector<Plane>& got) {
    if (want.size() != got.size())
        return "component counts differ";
    for (size_t c = 0; c < want.size(); ++c) {
        const Plane &a = want[c], &b = got[c];
        if (a.blocksWide != b.blocksWide || a.blocksHigh != b.blocksHigh)
            return "component " + std::to_string(c) + " sizes differ";
        for (size_t y = 0; y < a.blocksHigh * 8; ++y)
            for (size_t x = 0; x < a.blocksWide * 8; ++x)
                if (a.px[y * a.stride + x] != b.px[y * b.stride + x])
                    return "component " + std::to_string(c) + " block (" + std::to_string(x / 8) +
                           ", " + std::to_string(y / 8) + ") sample (" + std::to_string(x % 8) +
                           ", " + std::to_string(y % 8) + "): libjpeg " +
                           std::to_string(a.px[y * a.stride + x]) + ", ours " +
                           std::to_string(b.px[y * b.stride + x]);
    }
    return {};
}

using lv_test::forEachTarget;

}  // namespace

TEST(JpegIdctTest, SamplesEqualLibjpegDecoderForEveryQualityAndSampling) {
    struct Case {
        int quality, h0, v0;  // luma sampling; chroma is 1 x 1
        bool grey, progressive;
        int width, height;
    };
    const Case cases[] = {
        {1, 2, 2, false, false, 77, 45},    {5, 2, 1, false, false, 130, 33},
        {50, 1, 1, false, false, 101, 64},  {75, 2, 2, false, false, 250, 70},
        {90, 1, 1, true, false, 99, 41},    {100, 1, 1, false, false, 67, 40},
        {100, 2, 2, false, false, 131, 50}, {95, 2, 2, false, true, 90, 50},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("quality " + std::to_string(k.quality) + " sampling " + std::to_string(k.h0) +
                     "x" + std::to_string(k.v0) + (k.grey ? " grey" : "") +
                     (k.progressive ? " progressive" : "") + " " + std::to_string(k.width) + "x" +
                     std::to_string(k.height));
        lv_test::JpegSpec spec;
        spec.width = k.width;
        spec.height = k.height;
        spec.quality = k.quality;
        spec.h[0] = k.h0;
        spec.v[0] = k.v0;
        spec.progressive = k.progressive;
        spec.forceBaseline = !k.progressive;
        if (k.grey)
            spec.input = spec.stored = JCS_GRAYSCALE;
        const std::vector<uint8_t> px =
            hardPixels(k.width, k.height, k.grey ? 1 : 3, uint32_t(k.quality * 1000 + k.width));
        const std::vector<uint8_t> file = lv_test::makeJpeg(spec, &px);
        ASSERT_FALSE(file.empty());

        std::vector<Plane> want, vectorised, scalar;
        ASSERT_TRUE(libjpegPlanes(file, want));
        ASSERT_TRUE(ourPlanes(file, vectorised, idctIslowBlocks));
        ASSERT_TRUE(ourPlanes(file, scalar, idctIslowBlocksScalar));
        EXPECT_EQ(firstDifference(want, vectorised), "") << "vectorised";
        EXPECT_EQ(firstDifference(want, scalar), "") << "scalar";
    }
}

TEST(JpegIdctTest, EveryTargetGivesTheScalarBytesForAnyCoefficients) {
    std::mt19937 rng(40);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Four blocks of a kind in a row, as many as a vector takes, twice over, and a tail of
    // three that is not a whole vector.
    constexpr size_t kBlocks = 2 * 8 * 4 + 3;

    // Quantization tables: unit steps, 8-bit and 16-bit random steps, the largest step.
    std::vector<std::vector<uint16_t>> tables;
    tables.emplace_back(64, uint16_t(1));
    for (int top : {255, 32767, 65535}) {
        std::vector<uint16_t> t(64);
        for (uint16_t& s : t)
            s = uint16_t(uniform(1, top));
        tables.push_back(t);
    }
    tables.emplace_back(64, uint16_t(65535));

    for (size_t t = 0; t < tables.size(); ++t) {
        const std::vector<uint16_t>& quant = tables[t];
        // Blocks of every kind side by side, so groups that go to the reference sit
        // between groups that do not.
        std::vector<int16_t> coef(kBlocks * 64, 0);
        // Fills column c of a block with dequantized magnitudes summing to about `sum`,
        // random signs.
        auto column = [&](int16_t* blk, int c, int sum) {
            for (int r = 0; r < 8; ++r) {
                const int i = r * 8 + c;
                const int v = (r == 7 ? sum : uniform(0, sum)) / quant[i];
                sum -= v * quant[i];
                blk[i] = int16_t(uniform(0, 1) ? v : -v);
            }
        };
        for (size_t b = 0; b < kBlocks; ++b) {
            int16_t* blk = coef.data() + b * 64;
            switch (b / 4 % 8) {
            case 0:  // what a real encoder makes: small values, a large DC
                for (int i = 0; i < 64; ++i)
                    blk[i] = int16_t(i == 0 ? uniform(-1024, 1023) / quant[0] : uniform(-40, 40) / quant[i]);
                break;
            case 1:  // DC only
                blk[0] = int16_t(uniform(-2048, 2047));
                break;
            case 2:  // anything at all
                for (int i = 0; i < 64; ++i)
                    blk[i] = int16_t(uniform(-32768, 32767));
                break;
            case 3:  // the extremes
                for (int i = 0; i < 64; ++i)
                    blk[i] = int16_t(uniform(0, 2) == 0 ? -32768 : uniform(0, 1) ? 32767 : -32767);
                break;
            // Large but within what the 16-bit passes take, or just past it: the first
            // pass's outputs near 16 bits (one full column), the second pass's sums near
            // their limit (two), both everywhere (all), and a busy block well inside.
            case 4:
                column(blk, uniform(0, 7), 5900);
                break;
            case 5:
                column(blk, 0, 5900);
                column(blk, uniform(1, 7), 5900);
                break;
            case 6:
                for (int c = 0; c < 8; ++c)
                    column(blk, c, 5900);
                break;
            case 7:
                for (int c = 0; c < 8; ++c)
                    column(blk, c, uniform(500, 3000));
                break;
            }
        }
        for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(5), kBlocks}) {
            SCOPED_TRACE("table " + std::to_string(t) + ", " + std::to_string(n) + " blocks");
            const ptrdiff_t stride = ptrdiff_t(n * 8 + 5);
            std::vector<uint8_t> want(size_t(stride) * 8 + 16, 0xCD);
            idctIslowBlocksScalar(coef.data(), n, quant.data(), want.data() + 3, stride);
            forEachTarget([&](const std::string& name) {
                std::vector<uint8_t> got(want.size(), 0xCD);
                idctIslowBlocks(coef.data(), n, quant.data(), got.data() + 3, stride);
                EXPECT_EQ(got, want) << name;
            });
        }
    }
}
