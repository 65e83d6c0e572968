// LVP files written byte by byte as the format lays them out, for the tests of everything
// that reads them: a big-endian header, one image record, table blocks made from the tiles'
// own tables, the offset table and the tile records. Hooks damage the parts before they are
// put together.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "support/jpeg_fixtures.h"

namespace lv_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void append32(Bytes* b, uint32_t v) {
    b->resize(b->size() + 4);
    put32(b, b->size() - 4, v);
}
inline void append64(Bytes* b, uint64_t v) {
    append32(b, uint32_t(v >> 32));
    append32(b, uint32_t(v));
}

// The geometry of a pyramid, as the format defines it.
struct Level {
    int w, h, cols, rows, edgeW, edgeH;
};
inline std::vector<Level> levelsOf(int w, int h, int t) {
    std::vector<Level> out;
    for (;;) {
        if (w <= t && h <= t) {
            out.push_back({w, h, 1, 1, w, h});
            return out;
        }
        out.push_back({w, h, (w + t - 1) / t, (h + t - 1) / t, w % t ? w % t : t,
                       h % t ? h % t : t});
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
}

// One tile's stream split as the file stores it: the table part (SOI, DQT, SOF) and the
// rest (DHT, SOS to EOI).
struct Split {
    Bytes tables, rest;
};
inline Split split(const Bytes& jpeg) {
    Split s;
    s.tables = {0xFF, 0xD8};
    size_t p = 2;
    while (p + 4 <= jpeg.size()) {
        const uint8_t m = jpeg[p + 1];
        if (m == 0xDA) {
            s.rest.insert(s.rest.end(), jpeg.begin() + long(p), jpeg.end());
            break;
        }
        const size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
        Bytes& to = (m == 0xDB || m == 0xC0) ? s.tables : s.rest;
        to.insert(to.end(), jpeg.begin() + long(p), jpeg.begin() + long(p + 2 + len));
        p += 2 + len;
    }
    return s;
}

// An LVP file of an image of w x h pixels in tiles of t: every tile a baseline JPEG of its
// own pixels. Hooks change the parts before they are put together.
struct LvpFile {
    int w, h, t;
    std::vector<Bytes> tiles;  // complete streams, by tile number
    std::vector<Bytes> blocks;
    std::vector<Bytes> records;  // tile bytes and block number; empty: never written
    Bytes header = Bytes(904, 0);
    Bytes record = Bytes(20, 0);

    // coding: changes the coding of every tile from the default (YCbCr, no JFIF segment).
    LvpFile(int width, int height, int tile,
            const std::function<void(lv_test::JpegSpec&)>& coding = {})
        : w(width), h(height), t(tile) {
        const auto levels = levelsOf(w, h, t);
        std::map<std::tuple<int, int, int>, int> blockOf;  // (z, height, width) -> number
        std::vector<std::tuple<int, int, int, int>> tileKeys;
        int n = 0;
        for (size_t l = 0; l < levels.size(); ++l) {
            const Level& L = levels[l];
            const int z = int(levels.size() - 1 - l);
            for (int y = 0; y < L.rows; ++y)
                for (int x = 0; x < L.cols; ++x, ++n) {
                    lv_test::JpegSpec spec;
                    spec.width = x + 1 == L.cols ? L.edgeW : t;
                    spec.height = y + 1 == L.rows ? L.edgeH : t;
                    spec.jfif = false;
                    spec.quality = 60;
                    if (coding)
                        coding(spec);
                    Bytes px(size_t(spec.width) * spec.height * 3);
                    for (size_t i = 0; i < px.size(); ++i)
                        px[i] = uint8_t(i * 13 / 7 + n * 29);
                    tiles.push_back(lv_test::makeJpeg(spec, &px));
                    blockOf[{z, spec.height, spec.width}] = 0;
                    tileKeys.push_back({z, spec.height, spec.width, n});
                }
        }
        // Blocks ordered by level number, then tile height, then width.
        int number = 0;
        for (auto& [key, value] : blockOf)
            value = number++;
        blocks.resize(blockOf.size());
        for (auto& [z, th, tw, k] : tileKeys) {
            const int b = blockOf[{z, th, tw}];
            Split s = split(tiles[size_t(k)]);
            blocks[size_t(b)] = s.tables;
            append32(&s.rest, uint32_t(b));
            records.push_back(s.rest);
        }
        put32(&header, 8, 106);
        put32(&header, 108, uint32_t(t));
        put32(&header, 120, 1);
        put32(&header, 124, uint32_t(tiles.size()));
        put32(&record, 0, 20);
        put32(&record, 8, uint32_t(tiles.size()));
        put32(&record, 12, uint32_t(w));
        put32(&record, 16, uint32_t(h));
    }

    // The file; offsets may be changed by a hook before they are written.
    Bytes bytes(const std::function<void(std::vector<uint64_t>*)>& offsetsHook = {}) {
        Bytes tables;
        append32(&tables, uint32_t(blocks.size()));
        for (const Bytes& b : blocks) {
            append32(&tables, uint32_t(b.size()));
            tables.insert(tables.end(), b.begin(), b.end());
        }
        Bytes head = header;
        if (be(head, 116) == 0)
            put32(&head, 116, uint32_t(tables.size()));
        Bytes prefix(136, 0);
        prefix[1] = 0x88;
        Bytes out = head;
        out.insert(out.end(), prefix.begin(), prefix.end());
        out.insert(out.end(), record.begin(), record.end());
        out.insert(out.end(), tables.begin(), tables.end());
        uint64_t end = out.size() + 8 * records.size();
        std::vector<uint64_t> offsets;
        for (const Bytes& r : records) {
            end += r.size();
            offsets.push_back(r.empty() ? 0 : end);
        }
        if (offsetsHook)
            offsetsHook(&offsets);
        for (uint64_t o : offsets)
            append64(&out, o);
        for (const Bytes& r : records)
            out.insert(out.end(), r.begin(), r.end());
        return out;
    }

    static uint32_t be(const Bytes& b, size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               b[at + 3];
    }
};

}  // namespace lv_test
