// The decode floor of a JPEG file: how long libjpeg alone takes to turn it into raw
// Y, Cb, Cr planes (entropy decoding, inverse DCT, no colour conversion or upsampling),
// how long its entropy decoding alone takes, and how long our Huffman decoding shared out
// over threads takes (as the strip reader runs it: half the cores, up to four). A
// conversion that reads the file as strips on one thread cannot be quicker than the first;
// the benchmark script prints our time as a multiple of it.
//
//   jpeg_decode_floor INPUT.jpg [RUNS]     (default 3; prints the medians in seconds)
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "bench/jpeg_entropy_only.h"
#include "codecs/jpeg_scan_decoder.h"
#include "core/stream.h"

namespace {

struct ErrorExit {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void onError(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->jump, 1);
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Times {
    double wall = -1.0;
    double cpu = -1.0;
};

// One pass over the file; raw: decode to planes, else entropy decoding only. Wall and
// processor seconds (on a shared machine the second is the steadier), negative when the
// file cannot be decoded that way.
Times decodeOnce(const std::vector<unsigned char>& file, bool raw) {
    if (!raw) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        if (!decodeEntropyOnly(file))
            return {};
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                cpuSeconds() - cpuStart};
    }
    jpeg_decompress_struct cinfo{};
    ErrorExit err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    // Everything that owns memory is declared before the jump's landing, so a jump
    // leaves no destructor unrun.
    std::vector<JSAMPLE> planes;
    std::vector<std::vector<JSAMPROW>> rows;
    std::vector<size_t> offsets;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.raw_data_out = TRUE;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const int comps = cinfo.num_components;
    if (comps > 3)
        longjmp(err.jump, 1);
    // One iMCU row of every component, read into the same rows again and again.
    const int rowsPerCall = cinfo.max_v_samp_factor * DCTSIZE;
    rows.resize(static_cast<size_t>(comps));
    size_t total = 0;
    for (int c = 0; c < comps; ++c) {
        const jpeg_component_info& ci = cinfo.comp_info[c];
        const size_t width = size_t(ci.width_in_blocks) * DCTSIZE;
        const int compRows = ci.v_samp_factor * DCTSIZE;
        offsets.push_back(total);
        total += width * size_t(compRows);
    }
    planes.resize(total);
    JSAMPARRAY arrays[3] = {};
    for (int c = 0; c < comps; ++c) {
        const jpeg_component_info& ci = cinfo.comp_info[c];
        const size_t width = size_t(ci.width_in_blocks) * DCTSIZE;
        for (int r = 0; r < ci.v_samp_factor * DCTSIZE; ++r)
            rows[size_t(c)].push_back(planes.data() + offsets[size_t(c)] + size_t(r) * width);
        arrays[c] = rows[size_t(c)].data();
    }
    while (cinfo.output_scanline < cinfo.output_height)
        if (jpeg_read_raw_data(&cinfo, arrays, JDIMENSION(rowsPerCall)) == 0)
            longjmp(err.jump, 1);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpuSeconds() - cpuStart};
}

// Takes the decoded blocks one MCU row at a time and clears them, as the strip reader's
// ring does once a row is turned into samples.
class DropRows : public vd_jpeg_scan_decoder::Sink {
public:
    explicit DropRows(const jpeg_decompress_struct& c) {
        for (int i = 0; i < c.num_components; ++i) {
            const jpeg_component_info& ci = c.comp_info[i];
            const size_t perRow = size_t((ci.width_in_blocks + ci.h_samp_factor - 1) /
                                         ci.h_samp_factor * ci.h_samp_factor);
            coefs_.emplace_back(perRow * size_t(ci.v_samp_factor) * DCTSIZE2);
            std::vector<JBLOCKROW> rows;
            for (int r = 0; r < ci.v_samp_factor; ++r)
                rows.push_back(reinterpret_cast<JBLOCKROW>(coefs_.back().data() +
                                                           size_t(r) * perRow * DCTSIZE2));
            rows_.push_back(std::move(rows));
        }
        for (auto& r : rows_)
            arrays_.push_back(r.data());
    }
    JBLOCKARRAY* blocksFor(unsigned) override { return arrays_.data(); }
    void rowDone(unsigned) override {
        for (auto& c : coefs_)
            std::memset(c.data(), 0, c.size() * sizeof(JCOEF));
    }

private:
    std::vector<std::vector<JCOEF>> coefs_;
    std::vector<std::vector<JBLOCKROW>> rows_;
    std::vector<JBLOCKARRAY> arrays_;
};

Times sharedOnce(const std::vector<unsigned char>& file, int workers) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return {};
    j_decompress_ptr c = &d.cinfo;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const unsigned char* data = file.data();
    const size_t size = file.size();
    if (!jpegRun(&d, [c, data, size] {
            jpeg_mem_src(c, data, static_cast<unsigned long>(size));
            jpeg_read_header(c, TRUE);
        })) {
        return {};
    }
    vd_jpeg_scan_decoder decoder(workers);
    Times t;
    if (decoder.prepare(*c)) {
        DropRows rows(*c);
        vd_memoryStream rest(c->src->next_input_byte, uint32_t(c->src->bytes_in_buffer));
        unsigned done = 0;
        if (decoder.run(nullptr, 0, &rest, rows, &done) ==
            vd_jpeg_scan_decoder::Outcome::complete)
            t = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 cpuSeconds() - cpuStart};
    }
    jpegDestroy(&d);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // Run with the other benchmarks it has no input: it says how to use it and passes.
        std::fputs("usage: jpeg_decode_floor INPUT.jpg [RUNS]\n", stderr);
        return 0;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<double> raw, rawCpu, entropy, entropyCpu, shared, sharedCpu;
    const int workers = int(std::min(std::max(std::thread::hardware_concurrency() / 2, 1u), 4u));
    // Alternating, so a change in the machine's load touches both alike.
    for (int i = 0; i < runs; ++i) {
        const Times r = decodeOnce(file, true);
        const Times e = decodeOnce(file, false);
        if (r.wall < 0 || e.wall < 0) {
            std::fprintf(stderr, "cannot decode %s\n", argv[1]);
            return 1;
        }
        const Times h = sharedOnce(file, workers);
        if (h.wall >= 0) {
            shared.push_back(h.wall);
            sharedCpu.push_back(h.cpu);
        }
        raw.push_back(r.wall);
        rawCpu.push_back(r.cpu);
        entropy.push_back(e.wall);
        entropyCpu.push_back(e.cpu);
    }
    std::printf("raw-plane decode %.3f s (cpu %.3f s), entropy decoding alone %.3f s (cpu %.3f s)",
                median(raw), median(rawCpu), median(entropy), median(entropyCpu));
    if (shared.size() == raw.size())
        std::printf(", our Huffman decoding over %d threads %.3f s (cpu %.3f s)", workers,
                    median(shared), median(sharedCpu));
    std::printf("\n");
    return 0;
}
