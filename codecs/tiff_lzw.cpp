#include "codecs/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr int kMaxWidth = 12;
constexpr size_t kTableSize = 4096;
// The encoder starts over once it has handed out this code: the next one would need a
// 13-bit width under the early change.
constexpr uint16_t kLastEncoderCode = 4093;
constexpr uint16_t kNone = 0xFFFF;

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
    if (n > (SIZE_MAX - 64) / 8)
        return false;
    if (!resizeNoThrow(decoded_, n + 16) || !resizeNoThrow(table_, kTableSize) ||
        !resizeNoThrow(decodeCodes_, 2 * n + 12))
        return false;
    std::fill(decoded_.begin(), decoded_.end(), uint8_t(0));
    for (unsigned i = 0; i < 256; ++i)
        table_[i] = Entry{uint8_t(i), uint8_t(i), 1, kNone};
    expected_ = n;
    target_ = n;
    produced_ = 0;
    decodeCodeCount_ = 0;
    return true;
}

bool vd_lzw_coder::lzwDecode(const uint8_t* input, size_t length, size_t* codeCount) {
    if (codeCount)
        *codeCount = 0;
    decodeCodeCount_ = 0;
    if ((length > 0 && !input) || decodeCodes_.empty())
        return false;
    uint16_t* codes = decodeCodes_.data();
    const size_t capacity = decodeCodes_.size();
    size_t k = 0;
    size_t pos = 0;  // next input byte
    uint32_t acc = 0;
    int bits = 0;
    int width = 9;
    unsigned counter = kFirstFree;
    bool ended = false;
    while (k < capacity) {
        while (bits < width && pos < length) {
            acc = (acc << 8) | input[pos++];
            bits += 8;
        }
        if (bits < width)
            break;  // a partial code at the end of the input: dropped
        bits -= width;
        const uint16_t code = uint16_t((acc >> bits) & ((1u << width) - 1));
        acc &= (1u << bits) - 1;
        codes[k++] = code;
        if (code == kEOI) {
            ended = true;
            break;
        }
        if (code == kClear) {
            width = 9;
            counter = kFirstFree;
        } else {
            ++counter;
            width = widthFor(counter);
        }
    }
    // A stream cut short decodes as far as its complete codes go.
    if (!ended && k < capacity)
        codes[k++] = kEOI;
    decodeCodeCount_ = k;
    if (codeCount)
        *codeCount = k;
    return true;
}

bool vd_lzw_coder::lzwExpand() {
    produced_ = 0;
    const uint16_t* codes = decodeCodes_.data();
    const size_t count = decodeCodeCount_;
    if (count == 0 || codes[0] != kClear || table_.size() != kTableSize)
        return false;
    Entry* table = table_.data();
    uint8_t* out = decoded_.data();
    const size_t target = target_;
    size_t pos = 0;
    unsigned nextFree = kFirstFree;
    unsigned prev = kNone;

    // Writes the string of `code` at pos, back to front from its last byte; bytes past the
    // target are dropped.
    auto writeString = [&](unsigned code) {
        const size_t len = table[code].length;
        unsigned e = code;
        for (size_t j = len; j-- > 0;) {
            if (pos + j < target)
                out[pos + j] = table[e].last;
            e = table[e].prefix;
        }
        pos += len;
    };

    size_t i = 0;
    while (i < count && pos < target) {
        unsigned code = codes[i++];
        if (code == kClear) {
            while (i < count && codes[i] == kClear)
                ++i;
            if (i >= count)
                break;
            code = codes[i++];
            if (code == kEOI)
                break;
            // Nothing but a single byte can follow a Clear: the table is empty.
            if (code > 255)
                return false;
            out[pos++] = uint8_t(code);
            prev = code;
            nextFree = kFirstFree;
            continue;
        }
        if (code == kEOI)
            break;
        if (prev == kNone)
            return false;
        uint8_t first = 0;
        if (code < nextFree) {
            writeString(code);
            first = table[code].first;
        } else if (code == nextFree) {
            first = table[prev].first;
            writeString(prev);
            if (pos < target)
                out[pos] = first;
            ++pos;
        } else {
            return false;
        }
        if (nextFree >= kTableSize)
            return false;
        Entry& e = table[nextFree++];
        e.last = first;
        e.first = table[prev].first;
        e.length = uint16_t(table[prev].length + 1);
        e.prefix = uint16_t(prev);
        prev = code;
    }
    produced_ = std::min(pos, target);
    return true;
}

bool vd_lzw_coder::lzwDecodeTile(const uint8_t* input, size_t length, size_t rows,
                                 size_t rowBytes) {
    size_t total = 0;
    if (__builtin_mul_overflow(rows, rowBytes, &total) || total > expected_)
        return false;
    target_ = total;
    size_t codes = 0;
    return lzwDecode(input, length, &codes) && lzwExpand();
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

void tiffPredictorDecode8(uint8_t* row, size_t rowBytes, int samplesPerPixel) {
    if (!row || samplesPerPixel <= 0)
        return;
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
