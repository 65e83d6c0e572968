// Pixel buffers filled from byte vectors and read back into them, and memory streams read
// back whole: what codec and reader tests compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/imagecontainer.h"
#include "core/stream.h"

namespace lv_test {

// A container of the type and size with padded rows, filled from packed rows of px.
inline vd_ptr<vd_image_container_base> makeContainer(int type, int w, int h,
                                                     const std::vector<uint8_t>& px) {
    vd_ptr<vd_image_container_base> c;
    EXPECT_TRUE(createImageContainer(&c));
    EXPECT_TRUE(c->create(type, w, h, false));
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    const size_t rowBytes = px.size() / size_t(h);
    for (int r = 0; r < h; ++r)
        std::memcpy(data + ptrdiff_t(r) * step, px.data() + r * rowBytes, rowBytes);
    c->unlock();
    return c;
}

// The visible pixels as packed rows.
inline std::vector<uint8_t> contents(vd_image_container_base* c) {
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    const size_t rowBytes = size_t(c->getWidth()) * c->getChannels() * c->getBitsPerChannel() / 8;
    std::vector<uint8_t> out;
    for (int r = 0; r < c->getHeight(); ++r)
        out.insert(out.end(), data + ptrdiff_t(r) * step, data + ptrdiff_t(r) * step + rowBytes);
    c->unlock();
    return out;
}

inline vd_ptr<vd_stream> memoryStream() {
    vd_ptr<vd_stream> s;
    EXPECT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
    return s;
}

inline std::vector<uint8_t> streamBytes(vd_stream* s) {
    s->seek(0, kSeekEnd);
    std::vector<uint8_t> out(size_t(s->tell()));
    s->seek(0, kSeekStart);
    if (!out.empty()) {
        EXPECT_EQ(s->read(out.data(), out.size()), int64_t(out.size()));
    }
    return out;
}

// The mean difference of two images of one size and layout, per sample; a large number when
// their sizes differ.
inline double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

}  // namespace lv_test
