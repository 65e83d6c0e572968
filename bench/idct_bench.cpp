// Inverse DCT throughput in blocks per second: ours vectorised and its scalar reference.
//
//   idct_bench                 synthetic blocks shaped like a photo's at quality 80
//   idct_bench INPUT.jpg [RUNS]
//
// With a file: every block of the file through ours (its coefficients read into memory
// first), beside libjpeg decoding the file to raw planes and its entropy decoding alone
// (their difference is roughly libjpeg's own inverse DCT and sample output); then every
// block of ours is compared with libjpeg's raw planes and the count of blocks that differ
// is printed (the command fails if any do).
// Medians of RUNS runs (default 3), wall seconds; a shared machine makes them rough.
#include "bench/jpeg_entropy_only.h"
#include "codecs/jpeg_glue.h"
#include "platform/jpeg_idct.h"
#include "platform/pixels.h"

#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

namespace {

using Idct = void (*)(const int16_t*, size_t, const uint16_t*, uint8_t*, ptrdiff_t);

double seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printRate(const char* what, size_t blocks, double s) {
    std::printf("%-34s %8.3f s  %7.1f M blocks/s  %6.2f ns/block\n", what, s,
                double(blocks) / s / 1e6, s * 1e9 / double(blocks));
}

// A block row of a 20480-pixel-wide image at a time, as a strip decoder would call.
constexpr size_t kRowBlocks = 2560;

int synthetic(int runs) {
    // Quality 80 luma steps, natural order, and blocks with a DC and a few low
    // frequencies, as most blocks of a photo have.
    static const uint16_t kQuant[64] = {
        6,  4,  4,  6,  10, 16, 20, 24, 5,  5,  6,  8,  10, 23, 24, 22,
        6,  5,  6,  10, 16, 23, 28, 22, 6,  7,  9,  12, 20, 35, 32, 25,
        7,  9,  15, 22, 27, 44, 41, 31, 10, 14, 22, 26, 32, 42, 45, 37,
        20, 26, 31, 35, 41, 48, 48, 40, 29, 37, 38, 39, 45, 40, 41, 40};
    const size_t blocks = 256 * kRowBlocks;
    std::vector<int16_t> coef(blocks * 64, 0);
    std::mt19937 rng(1);
    for (size_t b = 0; b < blocks; ++b) {
        int16_t* blk = coef.data() + b * 64;
        blk[0] = int16_t(int(rng() % 256) - 128);
        for (int i : {1, 2, 8, 9, 16})
            blk[i] = int16_t(int(rng() % 9) - 4);
        if (rng() % 4 == 0)
            for (int i = 3; i < 64; i += 5)
                blk[i] = int16_t(int(rng() % 3) - 1);
    }
    std::vector<uint8_t> out(kRowBlocks * 64);
    // Distinct rows streamed from memory, and one row again and again from the cache (as a
    // row decoded just before is).
    auto pass = [&](Idct idct, bool streamed) {
        for (size_t b = 0; b < blocks; b += kRowBlocks)
            idct(coef.data() + (streamed ? b * 64 : 0), kRowBlocks, kQuant, out.data(),
                 kRowBlocks * 8);
    };
    // Blocks one at a time, as a caller whose sample rows lie apart passes them.
    auto single = [&](Idct idct) {
        for (size_t b = 0; b < blocks; ++b)
            idct(coef.data() + (b % kRowBlocks) * 64, 1, kQuant, out.data(), 8);
    };
    std::vector<double> vec, ref, vecCached, refCached, vecSingle;
    for (int i = 0; i < runs; ++i) {
        vec.push_back(seconds([&] { pass(vd_platform::idctIslowBlocks, true); }));
        ref.push_back(seconds([&] { pass(vd_platform::idctIslowBlocksScalar, true); }));
        vecCached.push_back(seconds([&] { pass(vd_platform::idctIslowBlocks, false); }));
        refCached.push_back(seconds([&] { pass(vd_platform::idctIslowBlocksScalar, false); }));
        vecSingle.push_back(seconds([&] { single(vd_platform::idctIslowBlocks); }));
    }
    std::printf("%zu synthetic blocks, vector target %s\n", blocks, vd_platform::vectorTargetName());
    printRate("ours, vectorised, from memory", blocks, median(vec));
    printRate("ours, scalar, from memory", blocks, median(ref));
    printRate("ours, vectorised, from cache", blocks, median(vecCached));
    printRate("ours, scalar, from cache", blocks, median(refCached));
    printRate("ours, vectorised, one per call", blocks, median(vecSingle));
    // Every vector target this processor has, from the cache.
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        std::vector<double> t;
        for (int i = 0; i < runs; ++i)
            t.push_back(seconds([&] { pass(vd_platform::idctIslowBlocks, false); }));
        char what[64];
        std::snprintf(what, sizeof what, "ours, %s, from cache", hwy::TargetName(target));
        printRate(what, blocks, median(t));
    }
    hwy::SetSupportedTargetsForTest(0);
    return 0;
}

// The file's coefficients, read once and kept for our passes and the comparison.
struct Coefficients {
    vd_jpeg_decompress d;
    jvirt_barray_ptr* arrays = nullptr;
    size_t blocks = 0;
};

bool readCoefficients(const std::vector<unsigned char>& file, Coefficients* c) {
    if (!jpegCreateDecompress(&c->d))
        return false;
    return jpegRun(&c->d, [c, &file] {
        jpeg_mem_src(&c->d.cinfo, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&c->d.cinfo, TRUE);
        c->arrays = jpeg_read_coefficients(&c->d.cinfo);
        c->blocks = 0;
        for (int i = 0; i < c->d.cinfo.num_components; ++i)
            c->blocks += size_t(c->d.cinfo.comp_info[i].width_in_blocks) *
                         c->d.cinfo.comp_info[i].height_in_blocks;
    });
}

JBLOCKROW blockRow(Coefficients* c, int comp, JDIMENSION row) {
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&c->d.cinfo);
    return (*c->d.cinfo.mem->access_virt_barray)(common, c->arrays[comp], row, 1, FALSE)[0];
}

// Every block row of every component through idct into one reused row of samples.
bool idctAll(Coefficients* c, Idct idct, std::vector<uint8_t>& samples) {
    return jpegRun(&c->d, [c, idct, &samples] {
        for (int ci = 0; ci < c->d.cinfo.num_components; ++ci) {
            const jpeg_component_info& comp = c->d.cinfo.comp_info[ci];
            const size_t width = size_t(comp.width_in_blocks) * 8;
            if (samples.size() < width * 8)
                samples.resize(width * 8);
            for (JDIMENSION by = 0; by < comp.height_in_blocks; ++by)
                idct(blockRow(c, ci, by)[0], comp.width_in_blocks, comp.quant_table->quantval,
                     samples.data(), ptrdiff_t(width));
        }
    });
}

// Blocks of ours that differ from libjpeg's: all of them, and those whose dequantized
// coefficients all lie within +-2047, as the DCT of 8-bit samples does (damaged files give
// others, on which libjpeg's own builds disagree).
struct Differences {
    size_t all = 0;
    size_t ordinary = 0;
};

// Decodes the file to raw planes, one iMCU row at a time; with `check`, compares every
// block row with ours and counts the blocks that differ.
bool decodeRaw(const std::vector<unsigned char>& file, Coefficients* check, Differences* differing) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    std::vector<JSAMPLE> planes, mine;
    std::vector<JSAMPROW> rows;
    vd_jpeg_decompress* dp = &d;
    const bool ok = jpegRun(&d, [dp, check, differing, &file, &planes, &mine, &rows] {
        jpeg_decompress_struct& ci = dp->cinfo;
        jpeg_mem_src(&ci, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&ci, TRUE);
        ci.raw_data_out = TRUE;
        ci.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&ci);
        const int comps = ci.num_components;
        const size_t maxRows = size_t(ci.max_v_samp_factor) * 8;
        size_t offsets[4] = {}, widths[4] = {}, total = 0;
        for (int c = 0; c < comps && c < 4; ++c) {
            offsets[c] = total;
            widths[c] = (size_t(ci.comp_info[c].width_in_blocks) + 4) * 8;
            total += widths[c] * maxRows;
        }
        planes.resize(total);
        mine.resize(total);
        rows.resize(size_t(comps) * maxRows);
        JSAMPARRAY arrays[4] = {};
        for (int c = 0; c < comps && c < 4; ++c) {
            arrays[c] = rows.data() + size_t(c) * maxRows;
            for (size_t r = 0; r < maxRows; ++r)
                arrays[c][r] = planes.data() + offsets[c] + r * widths[c];
        }
        for (JDIMENSION imcu = 0; ci.output_scanline < ci.output_height; ++imcu) {
            jpeg_read_raw_data(&ci, arrays, JDIMENSION(maxRows));
            if (!check)
                continue;
            for (int c = 0; c < comps && c < 4; ++c) {
                const jpeg_component_info& comp = ci.comp_info[c];
                const jpeg_component_info& ours = check->d.cinfo.comp_info[c];
                for (int i = 0; i < comp.v_samp_factor; ++i) {
                    const JDIMENSION by = imcu * JDIMENSION(comp.v_samp_factor) + JDIMENSION(i);
                    if (by >= comp.height_in_blocks)
                        break;
                    uint8_t* m = mine.data() + offsets[c];
                    vd_platform::idctIslowBlocks(blockRow(check, c, by)[0], comp.width_in_blocks,
                                                 ours.quant_table->quantval, m, ptrdiff_t(widths[c]));
                    const uint8_t* p = planes.data() + offsets[c] + size_t(i) * 8 * widths[c];
                    const JBLOCKROW blocks = blockRow(check, c, by);
                    for (JDIMENSION bx = 0; bx < comp.width_in_blocks; ++bx)
                        for (size_t r = 0; r < 8; ++r)
                            if (std::memcmp(p + r * widths[c] + bx * 8, m + r * widths[c] + bx * 8, 8)) {
                                ++differing->all;
                                bool ordinary = true;
                                for (int k = 0; k < 64; ++k)
                                    ordinary = ordinary && std::abs(int(blocks[bx][k]) *
                                                                    int(ours.quant_table->quantval[k])) <= 2047;
                                differing->ordinary += ordinary;
                                break;
                            }
                }
            }
        }
        jpeg_finish_decompress(&ci);
    });
    jpegDestroy(&d);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (argc < 2)
        return synthetic(runs);
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<double> raw, entropy, vec, ref;
    std::vector<uint8_t> samples;
    Coefficients coefs;
    if (!readCoefficients(file, &coefs)) {
        std::fprintf(stderr, "cannot read the coefficients of %s\n", argv[1]);
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        bool ok = true;
        raw.push_back(seconds([&] {
            Differences none;
            ok = decodeRaw(file, nullptr, &none) && ok;
        }));
        entropy.push_back(seconds([&] { ok = decodeEntropyOnly(file) && ok; }));
        vec.push_back(seconds([&] { ok = idctAll(&coefs, vd_platform::idctIslowBlocks, samples) && ok; }));
        ref.push_back(seconds([&] { ok = idctAll(&coefs, vd_platform::idctIslowBlocksScalar, samples) && ok; }));
        if (!ok) {
            std::fprintf(stderr, "cannot decode %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("%s: %zu blocks, vector target %s\n", argv[1], coefs.blocks,
                vd_platform::vectorTargetName());
    printRate("libjpeg raw planes", coefs.blocks, median(raw));
    printRate("libjpeg entropy decoding alone", coefs.blocks, median(entropy));
    printRate("libjpeg raw - entropy", coefs.blocks, median(raw) - median(entropy));
    printRate("ours, vectorised", coefs.blocks, median(vec));
    printRate("ours, scalar reference", coefs.blocks, median(ref));
    Differences differing;
    if (!decodeRaw(file, &coefs, &differing)) {
        std::fprintf(stderr, "cannot decode %s\n", argv[1]);
        return 1;
    }
    std::printf("blocks differing from libjpeg's raw planes: %zu of %zu, %zu of them with "
                "coefficients 8-bit samples give\n",
                differing.all, coefs.blocks, differing.ordinary);
    jpegDestroy(&coefs.d);
    return differing.all ? 1 : 0;
}
