#include "codecs/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr int kMaxWidth = 12;
constexpr size_t kTableSize = 4096;
// The encoder starts over once it has handed out this code: the next one would need a
// 13-bit width under the early change.
constexpr uint16_t kLastEncoderCode = 4093;

// The width of the code after the one that brought the counter to `counter`.
inline int widthFor(unsigned counter) {
    return counter >= 2048 ? 12 : counter >= 1024 ? 11 : counter >= 512 ? 10 : 9;
}

template <typename T>
bool resizeNoThrow(std::vector<T>& v, size_t n) {
    try {
        v.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Codes the encoder can emit for n input bytes: every byte its own code, the leading Clear
// and the EOI, and per refill of the dictionary (one per 3836 new strings, each of which
// consumed at least one byte) a Clear.
size_t worstCaseCodes(size_t n) {
    return n + 3 + n / (kLastEncoderCode - vd_lzw_coder::kFirstFree + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoding

bool vd_lzw_coder::lzwReserveBuffers(size_t n) {
    if (n > (SIZE_MAX - 16) / 4)
        return false;
    const size_t codes = worstCaseCodes(n);
    // Every code at the widest width, rounded up to whole bytes.
    const size_t bytes = (codes * kMaxWidth + 7) / 8;
    if (!resizeNoThrow(packed_, bytes) || !resizeNoThrow(codes_, codes) ||
        !resizeNoThrow(dict_, kTableSize))
        return false;
    inputCapacity_ = n;
    return true;
}

void vd_lzw_coder::lzwResetDictionary() {
    if (dict_.size() != kTableSize && !resizeNoThrow(dict_, kTableSize))
        return;
    std::memset(static_cast<void*>(dict_.data()), 0, kTableSize * sizeof(Node));
    for (unsigned i = 0; i < 256; ++i)
        dict_[i].byte = uint8_t(i);
}

bool vd_lzw_coder::lzwEncode(const uint8_t* input, size_t n, size_t* codeCount) {
    if (codeCount)
        *codeCount = 0;
    if ((n > 0 && !input) || n > inputCapacity_ || codes_.size() < worstCaseCodes(n) ||
        dict_.size() != kTableSize)
        return false;
    lzwResetDictionary();
    Node* dict = dict_.data();
    uint16_t* out = codes_.data();
    size_t k = 0;
    out[k++] = kClear;
    unsigned next = kFirstFree;
    int current = -1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = input[i];
        if (current < 0) {
            current = b;
            continue;
        }
        // The current string's one-byte extensions form a binary search tree on the byte.
        uint16_t* link = &dict[current].child;
        uint16_t node = *link;
        while (node != 0) {
            const uint8_t nb = dict[node].byte;
            if (b == nb)
                break;
            link = b < nb ? &dict[node].smaller : &dict[node].larger;
            node = *link;
        }
        if (node != 0) {
            current = node;
            continue;
        }
        const uint16_t j = uint16_t(next);
        dict[j] = Node{b, 0, 0, 0};
        *link = j;
        out[k++] = uint16_t(current);
        current = b;
        if (j == kLastEncoderCode) {
            // Start over: the byte goes out on its own before the Clear, so the decoder's
            // table ends exactly where ours did.
            out[k++] = b;
            lzwResetDictionary();
            out[k++] = kClear;
            next = kFirstFree;
            current = -1;
        } else {
            next = j + 1u;
        }
    }
    if (current >= 0)
        out[k++] = uint16_t(current);
    out[k++] = kEOI;
    if (codeCount)
        *codeCount = k;
    return true;
}

bool vd_lzw_coder::lzwPackCodes(size_t codeCount, size_t* byteCount) {
    if (byteCount)
        *byteCount = 0;
    if (codeCount > codes_.size() || (codeCount * kMaxWidth + 7) / 8 > packed_.size())
        return false;
    const uint16_t* codes = codes_.data();
    uint8_t* out = packed_.data();
    size_t o = 0;
    uint32_t acc = 0;  // holds fewer than 8 pending bits plus one code
    int bits = 0;
    int width = 9;
    unsigned counter = kFirstFree;
    for (size_t i = 0; i < codeCount; ++i) {
        if (width > kMaxWidth)
            return false;
        const uint16_t code = codes[i];
        acc = (acc << width) | (code & ((1u << width) - 1));
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            out[o++] = uint8_t(acc >> bits);
        }
        acc &= (1u << bits) - 1;
        if (code == kClear) {
            width = 9;
            counter = kFirstFree;
        } else {
            ++counter;
            // Past 4095 the width would be 13: refused if another code follows.
            width = counter >= 4096 ? kMaxWidth + 1 : widthFor(counter);
        }
    }
    if (bits > 0)
        out[o++] = uint8_t(acc << (8 - bits));
    if (byteCount)
        *byteCount = o;
    return true;
}

bool vd_lzw_coder::lzwEncodeAndPack(size_t n, const uint8_t* input, size_t* byteCount) {
    size_t codes = 0;
    return lzwEncode(input, n, &codes) && lzwPackCodes(codes, byteCount);
}

// ---------------------------------------------------------------------------------------
// Decoding

bool vd_lzw_coder::lzwDecoderInit(size_t n) {
    // Strings are kept as 32-bit offsets into the decoded bytes.
    if (n > UINT32_MAX - 64)
        return false;
    if (!resizeNoThrow(decoded_, n + kDecodeSlack) || !resizeNoThrow(table_, kTableSize))
        return false;
    expected_ = n;
    produced_ = 0;
    return true;
}

bool vd_lzw_coder::lzwDecodeTile(const uint8_t* input, size_t length, size_t rows,
                                 size_t rowBytes) {
    produced_ = 0;
    size_t target = 0;
    if (__builtin_mul_overflow(rows, rowBytes, &target) || target > expected_ ||
        decoded_.size() != expected_ + kDecodeSlack || table_.size() != kTableSize ||
        (length > 0 && !input))
        return false;
    uint8_t* const out = decoded_.data();
    size_t pos = 0;
    const bool ok = expand(input, length, target, &pos);
    // Whatever was not decoded reads as zero, and so do the bytes a fast copy wrote past
    // the target.
    const size_t kept = std::min(pos, target);
    std::memset(out + kept, 0, decoded_.size() - kept);
    produced_ = ok ? kept : 0;
    return ok;
}

bool vd_lzw_coder::expand(const uint8_t* input, size_t length, size_t target, size_t* written) {
    const Entry* const table = table_.data();
    Entry* nextEntry = table_.data() + kFirstFree;
    const Entry* const tableEnd = table_.data() + kTableSize;
    uint8_t* const out = decoded_.data();
    // At most this many codes are read: every byte its own code, twice over, and a few.
    size_t codesLeft = 2 * expected_ + 12;
    size_t in = 0;  // next input byte
    uint64_t acc = 0;
    int bits = 0;
    int width = 9;
    // The next code, most significant bit first; the end of the input (a partial code is
    // dropped) or of the code budget reads as EOI, and so does everything after EOI.
    auto nextCode = [&]() -> unsigned {
        if (codesLeft == 0)
            return kEOI;
        if (bits < width) {
            if (in + 8 <= length) {
                uint64_t word;
                std::memcpy(&word, input + in, 8);
                word = __builtin_bswap64(word);
                const int take = (63 - bits) >> 3;  // whole bytes that fit: 6 or 7
                acc = (acc << (8 * take)) | (word >> (64 - 8 * take));
                in += size_t(take);
                bits += 8 * take;
            } else {
                while (bits <= 56 && in < length) {
                    acc = (acc << 8) | input[in++];
                    bits += 8;
                }
                if (bits < width) {
                    codesLeft = 0;
                    return kEOI;
                }
            }
        }
        bits -= width;
        const unsigned code = unsigned(acc >> bits) & ((1u << width) - 1);
        --codesLeft;
        if (code == kEOI)
            codesLeft = 0;
        return code;
    };

    size_t pos = 0;
    unsigned code = nextCode();
    bool ok = code == kClear;
    size_t prevAt = 0, prevLength = 0;
    while (ok && pos < target) {
        if (code == kClear) {
            width = 9;
            do
                code = nextCode();
            while (code == kClear);
            if (code == kEOI)
                break;
            // Nothing but a single byte can follow a Clear: the table is empty.
            if (code > 255) {
                ok = false;
                break;
            }
            prevAt = pos;
            prevLength = 1;
            out[pos++] = uint8_t(code);
            nextEntry = table_.data() + kFirstFree;
            code = nextCode();
            continue;
        }
        if (code == kEOI)
            break;
        const size_t at = pos;
        const unsigned nextFree = unsigned(nextEntry - table);
        size_t from, len;
        if (code < 256) {
            out[pos] = uint8_t(code);
            len = 1;
            from = 0;
        } else if (code < nextFree) {
            from = table[code].offset;
            len = table[code].length;
        } else if (code == nextFree) {
            // The previous string and its own first byte: the copy runs one byte behind
            // what it writes, so it goes byte by byte.
            from = prevAt;
            len = prevLength + 1;
        } else {
            ok = false;
            break;
        }
        if (len > 1) {
            // Copies the string from earlier output to pos; bytes past the target are
            // dropped. Short strings move as one 16-byte block (or two), through the
            // slack after the expected length.
            const size_t room = target - pos;
            if (len <= room && from + len <= pos) {
                if (len <= 16) {
                    uint8_t chunk[16];
                    std::memcpy(chunk, out + from, 16);
                    std::memcpy(out + pos, chunk, 16);
                } else {
                    std::memcpy(out + pos, out + from, len);
                }
            } else {
                const size_t n = std::min(len, room);
                for (size_t k = 0; k < n; ++k)
                    out[pos + k] = out[from + k];
            }
        }
        pos += len;
        if (nextEntry == tableEnd) {
            ok = false;
            break;
        }
        // The new string is the previous one and the first byte of this one: it stands in
        // the output where the previous one starts.
        *nextEntry++ = Entry{uint32_t(prevAt), uint16_t(prevLength + 1)};
        width = widthFor(unsigned(nextEntry - table) + 1);
        prevAt = at;
        prevLength = len;
        code = nextCode();
    }
    *written = pos;
    return ok;
}

// ---------------------------------------------------------------------------------------
// Predictor

void tiffPredictorEncode8(uint8_t* row, size_t rowBytes, int samplesPerPixel) {
    if (!row || samplesPerPixel <= 0)
        return;
    const size_t s = size_t(samplesPerPixel);
    for (size_t i = rowBytes; i-- > s;)
        row[i] = uint8_t(row[i] - row[i - s]);
}

void tiffPredictorEncode16(uint16_t* row, size_t samples, int samplesPerPixel) {
    if (!row || samplesPerPixel <= 0)
        return;
    const size_t s = size_t(samplesPerPixel);
    for (size_t i = samples; i-- > s;)
        row[i] = uint16_t(row[i] - row[i - s]);
}

namespace {

// Horizontal accumulation with the running pixel held in registers: the plain loop reads
// back every byte it has just stored.
template <size_t S>
void accumulatePixels8(uint8_t* row, size_t rowBytes) {
    if (rowBytes <= S)
        return;
    uint8_t sum[S];
    std::memcpy(sum, row, S);
    size_t i = S;
    for (; i + S <= rowBytes; i += S)
        for (size_t c = 0; c < S; ++c) {
            sum[c] = uint8_t(sum[c] + row[i + c]);
            row[i + c] = sum[c];
        }
    for (; i < rowBytes; ++i)  // a partial pixel at the end of the row
        row[i] = uint8_t(row[i] + row[i - S]);
}

}  // namespace

void tiffPredictorDecode8(uint8_t* row, size_t rowBytes, int samplesPerPixel) {
    if (!row || samplesPerPixel <= 0)
        return;
    switch (samplesPerPixel) {
        case 1: return accumulatePixels8<1>(row, rowBytes);
        case 3: return accumulatePixels8<3>(row, rowBytes);
        case 4: return accumulatePixels8<4>(row, rowBytes);
        default: break;
    }
    const size_t s = size_t(samplesPerPixel);
    for (size_t i = s; i < rowBytes; ++i)
        row[i] = uint8_t(row[i] + row[i - s]);
}

void tiffPredictorDecode16(uint8_t* row, size_t rowBytes, int samplesPerPixel) {
    if (!row || samplesPerPixel <= 0)
        return;
    // Rows of a decoded buffer need not be 2-byte aligned: samples are moved by memcpy.
    const size_t s = size_t(samplesPerPixel);
    const size_t samples = rowBytes / 2;
    for (size_t i = s; i < samples; ++i) {
        uint16_t a, b;
        std::memcpy(&a, row + 2 * i, 2);
        std::memcpy(&b, row + 2 * (i - s), 2);
        a = uint16_t(a + b);
        std::memcpy(row + 2 * i, &a, 2);
    }
}

void swapSamples16(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i + 1 < count; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

void tiffUndoAfterLzw(uint8_t* pixels, size_t rows, size_t rowBytes, int samplesPerPixel,
                      int sampleBytes, int predictor, bool swap) {
    // The predictor adds samples, so they are put in the machine's order first.
    if (swap)
        swapSamples16(pixels, rows * rowBytes);
    if (predictor != 2)
        return;
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* row = pixels + r * rowBytes;
        if (sampleBytes == 2)
            tiffPredictorDecode16(row, rowBytes, samplesPerPixel);
        else
            tiffPredictorDecode8(row, rowBytes, samplesPerPixel);
    }
}

void interleavePlane(const uint8_t* plane, size_t pixels, int sampleBytes, int samples,
                     int sample, uint8_t* out) {
    const size_t step = size_t(samples) * size_t(sampleBytes);
    uint8_t* at = out + size_t(sample) * size_t(sampleBytes);
    if (sampleBytes == 1) {
        for (size_t p = 0; p < pixels; ++p)
            at[p * step] = plane[p];
        return;
    }
    for (size_t p = 0; p < pixels; ++p)
        std::memcpy(at + p * step, plane + p * size_t(sampleBytes), size_t(sampleBytes));
}

bool vd_lzw_tile_decoder::decode(const vd_lzw_layout& layout, const vd_lzw_stream* streams,
                                 std::string* why) {
    pixels_ = nullptr;
    const int count = layout.streams();
    const int perStream = layout.separatePlanes ? 1 : layout.samples;
    const size_t rowBytes = layout.width * size_t(perStream) * size_t(layout.sampleBytes);
    const size_t bytes = rowBytes * layout.rows;
    auto fail = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!streams || count < 1 || count > kMaxLzwStreams || bytes == 0)
        return fail("LZW data of no size");
    if (count > 1) {
        try {
            interleaved_.resize(layout.bytes());
        } catch (const std::exception&) {
            return fail("out of memory for " + std::to_string(layout.bytes()) + " bytes");
        }
    }
    for (int s = 0; s < count; ++s) {
        const vd_lzw_stream& in = streams[s];
        const std::string which =
            count > 1 ? "LZW data of sample " + std::to_string(s) : std::string("LZW data");
        if (lzwOldStyle(in.bytes, in.length))
            return fail(which + " has its codes in the old order (least significant bit first)");
        if (!coder_.lzwDecoderInit(bytes))
            return fail("out of memory for " + std::to_string(bytes) + " bytes");
        if (!coder_.lzwDecodeTile(in.bytes, in.length, layout.rows, rowBytes))
            return fail(which + " is damaged");
        if (coder_.decodedLength() != bytes)
            return fail(which + " ends after " + std::to_string(coder_.decodedLength()) +
                        " of its " + std::to_string(bytes) + " bytes");
        tiffUndoAfterLzw(coder_.decodedBytes(), layout.rows, rowBytes, perStream,
                         layout.sampleBytes, layout.predictor, layout.swap);
        if (count > 1)
            interleavePlane(coder_.decodedBytes(), layout.width * layout.rows, layout.sampleBytes,
                            layout.samples, s, interleaved_.data());
    }
    pixels_ = count > 1 ? interleaved_.data() : coder_.decodedBytes();
    return true;
}
