// Hand-made TIFF and BigTIFF files for the directory tests: a header, one directory of the
// given entries at the start of the file, and their out-of-line values after it, in either
// byte order. Entry counts and offsets are written as given, so a test can state a count or
// an offset that the values do not back.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tifftest {

struct Entry {
    Entry(uint16_t t, uint16_t ty, uint64_t n, std::vector<uint64_t> v = {},
          std::optional<uint64_t> offset = {})
        : tag(t), type(ty), count(n), values(std::move(v)), offsetOverride(offset) {}

    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    // Values at the field type's swap width: 1, 2, 4 or 8 bytes (a rational is two 4-byte
    // values). Their bytes go in the value field or out of line, whichever the size needs.
    std::vector<uint64_t> values;
    // Written in the value field in place of the offset of the out-of-line block.
    std::optional<uint64_t> offsetOverride;
};

inline int swapWidth(uint16_t type) {
    switch (type) {
    case 3: case 8:
        return 2;
    case 4: case 9: case 11: case 13: case 5: case 10:
        return 4;
    case 12: case 16: case 17: case 18:
        return 8;
    default:
        return 1;
    }
}

class Bytes {
public:
    explicit Bytes(bool little) : little_(little) {}
    void put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = little_ ? 8 * i : 8 * (width - 1 - i);
            b.push_back(uint8_t(v >> shift));
        }
    }
    void putAt(size_t pos, uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = little_ ? 8 * i : 8 * (width - 1 - i);
            b[pos + size_t(i)] = uint8_t(v >> shift);
        }
    }
    std::vector<uint8_t> b;

private:
    bool little_;
};

struct File {
    std::vector<uint8_t> bytes;
    int64_t dirOffset = 0;
};

// A file with one directory. The entry count written is entryCount when given, else the
// number of entries; nextOffset follows the entries.
inline File buildTiff(bool little, bool big, const std::vector<Entry>& entries,
                      uint64_t nextOffset = 0, std::optional<uint64_t> entryCount = {}) {
    Bytes f(little);
    f.b.push_back(little ? 'I' : 'M');
    f.b.push_back(little ? 'I' : 'M');
    f.put(big ? 43 : 42, 2);
    const uint64_t dir = big ? 16 : 8;
    if (big) {
        f.put(8, 2);
        f.put(0, 2);
        f.put(dir, 8);
    } else {
        f.put(dir, 4);
    }
    const uint64_t count = entryCount.value_or(entries.size());
    f.put(count, big ? 8 : 2);
    const size_t entrySize = big ? 20 : 12, field = big ? 8 : 4;
    std::vector<size_t> fieldPos;
    for (const Entry& e : entries) {
        f.put(e.tag, 2);
        f.put(e.type, 2);
        f.put(e.count, big ? 8 : 4);
        fieldPos.push_back(f.b.size());
        f.put(0, int(field));
    }
    (void)entrySize;
    f.put(nextOffset, big ? 8 : 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const int w = swapWidth(e.type);
        const size_t len = e.values.size() * size_t(w);
        if (len <= field) {
            Bytes v(little);
            for (uint64_t x : e.values)
                v.put(x, w);
            if (!v.b.empty())
                std::memcpy(f.b.data() + fieldPos[i], v.b.data(), v.b.size());
            if (e.offsetOverride)
                f.putAt(fieldPos[i], *e.offsetOverride, int(field));
            continue;
        }
        if (f.b.size() % 2)
            f.b.push_back(0);
        f.putAt(fieldPos[i], e.offsetOverride.value_or(f.b.size()), int(field));
        for (uint64_t x : e.values)
            f.put(x, w);
    }
    return {f.b, int64_t(dir)};
}

}  // namespace tifftest
