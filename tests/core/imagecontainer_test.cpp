/*
 * Exercises the pixel buffer class: how create sizes and zeroes storage, which types and sizes it
 * refuses, the lock count that blocks reshaping, cropping, region copies, pixel-type conversions,
 * flipping, cloning with borders, padding, resizing and the tile-count helper. Tests reach pixels
 * through byteAt, which asks lock for the base pointer and row step and then unlocks at once. An
 * address it returns therefore stays valid only until a reshaping call reallocates. fillPattern
 * seeds a Mersenne Twister, so each test's bytes are fixed yet varied, and it covers the whole
 * allocation, not only the cropped view. Failures are checked both by return value and by the
 * exact stderr text.
 */
#include "core/imagecontainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A failed create is reported with EXPECT, not ASSERT, so the calling test goes on with whatever
// container it gets back.
vd_ptr<imageContainer> make(int type, int w, int h, bool packed = false) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    EXPECT_TRUE(c->create(type, w, h, packed));
    return c;
}

// Byte b of pixel (x, y) through the container's own step.
uint8_t& byteAt(imageContainer* c, int x, int y, int b) {
    uint8_t* data = nullptr;
    int step = 0;
    // The lock is released at once so the count is back at 0 and later reshaping calls are not
    // refused. The pointer is still used after unlock.
    c->lock(&data, &step);
    c->unlock();
    // Bytes per pixel: for kPixelRGB48 that is 3 channels × 16 bits / 8 = 6.
    const int bpp = c->getChannels() * c->getBitsPerChannel() / 8;
    // The row offset is computed as ptrdiff_t so a large step times y cannot overflow int.
    return data[ptrdiff_t(y) * step + x * bpp + b];
}

void fillPattern(imageContainer* c, uint32_t seed) {
    std::mt19937 rng(seed);
    const int bpp = c->getChannels() * c->getBitsPerChannel() / 8;
    // Walking the allocated size, not the visible one, also fills the area hidden by a crop;
    // several tests read pixels there.
    const vd_size a = c->getAllocatedSize();
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int b = 0; b < bpp; ++b)
                byteAt(c, x, y, b) = uint8_t(rng());
}

}  // namespace

TEST(ImageContainerTest, CreateSetsShapeAndZeroesReusingAnUnchangedAllocation) {
    auto c = make(kPixelRGB, 33, 7);
    EXPECT_EQ(c->getChannels(), 3);
    EXPECT_EQ(c->getBitsPerChannel(), 8);
    // A padded row of 33 RGB pixels needs 99 bytes, so its step is rounded up to a multiple of 64,
    // at least 128.
    EXPECT_EQ(c->rowStep() % 64, 0);
    // Marks the very last byte of the last pixel so the second create can be seen to zero it.
    byteAt(c.get(), 32, 6, 2) = 99;
    uint8_t* before = &byteAt(c.get(), 0, 0, 0);
    // The crop makes create also have to reset the visible size and clear isCropped. The same type
    // and size let it keep its memory.
    ASSERT_TRUE(c->crop(10, 3));
    ASSERT_TRUE(c->create(kPixelRGB, 33, 7, false));
    EXPECT_EQ(&byteAt(c.get(), 0, 0, 0), before);  // same memory
    EXPECT_EQ(byteAt(c.get(), 32, 6, 2), 0);       // zeroed
    EXPECT_EQ(c->getWidth(), 33);
    EXPECT_FALSE(c->isCropped());

    auto packed = make(kPixelRGB48, 5, 3, true);
    // Packed rows carry no padding: 5 pixels × 6 bytes = 30.
    EXPECT_EQ(packed->rowStep(), 30);

    struct Case { int type, channels, bits; };
    // Each plain type code maps to a channel count and bit depth. Code 10 is not listed; 11 and 12
    // are the 16-bit types.
    const Case cases[] = {{0, 1, 8}, {1, 3, 8}, {2, 4, 8}, {3, 3, 8}, {4, 3, 8}, {5, 4, 8},
                          {6, 1, 8}, {7, 1, 8}, {8, 1, 8}, {9, 1, 8}, {11, 1, 16}, {12, 3, 16}};
    for (const Case& k : cases) {
        auto t = make(k.type, 3, 2);
        EXPECT_EQ(t->getChannels(), k.channels) << k.type;
        EXPECT_EQ(t->getBitsPerChannel(), k.bits) << k.type;
    }
}

TEST(ImageContainerTest, RefusesTypesAndSizesItCannotAllocate) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    // These two are refused before stderr is captured, so what they print is not checked.
    EXPECT_FALSE(c->create(kPixelNone, 4, 4, false));
    EXPECT_FALSE(c->create(kPixelUnused, 4, 4, false));
    CaptureStderr();
    // Multichannel types are refused here with a message; createMultichannel is the call that
    // takes them.
    EXPECT_FALSE(c->create(kPixelMulti8, 4, 4, false));
    EXPECT_FALSE(c->create(kPixelRGB, 0, 4, false));
    EXPECT_FALSE(c->create(kPixelRGB, 4, -3, false));
    EXPECT_EQ(GetCapturedStderr(),
              "Trying to create multichannel container with wrong method\n"
              "Invalid container size\n"
              "Invalid container size\n");
    // No failed create left storage behind.
    EXPECT_FALSE(c->isAllocated());
    // 64-bit byte counts: this would wrap a 32-bit product.
    EXPECT_FALSE(c->create(kPixelRGB48, 0x7fffffff, 0x7fffffff, false));
    EXPECT_FALSE(c->isAllocated());

    // The arguments after the type are channel count, width and height, as the 4×4 rectangle read
    // from the container made below with (2, 4, 4) shows.
    ASSERT_TRUE(c->createMultichannel(kPixelMulti16, 5, 3, 2));
    EXPECT_EQ(c->getChannels(), 5);
    EXPECT_EQ(c->getBitsPerChannel(), 16);
}

TEST(ImageContainerTest, EveryReshapingCallIsRefusedWhileLocked) {
    auto src = make(kPixelRGB, 4, 4);
    auto y = make(kPixelPlaneY, 4, 4), cb = make(kPixelPlaneCb, 4, 4), cr = make(kPixelPlaneCr, 4, 4);
    // Every call listed must fail while a lock is held. That includes canConvert, so even this
    // query is refused under lock.
    const std::vector<std::pair<const char*, std::function<bool(imageContainer*)>>> calls = {
        {"create", [](imageContainer* c) { return c->create(kPixelGrey, 2, 2, false); }},
        {"createMultichannel",
         [](imageContainer* c) { return c->createMultichannel(kPixelMulti8, 2, 2, 2); }},
        {"cloneFrom", [&](imageContainer* c) { return c->cloneFrom(src.get(), false); }},
        {"cloneWithBorder", [&](imageContainer* c) { return c->cloneWithBorder(src.get(), 2); }},
        {"allocate", [](imageContainer* c) { return c->allocate(false); }},
        {"freeData", [](imageContainer* c) { return c->freeData(); }},
        {"canConvert", [](imageContainer* c) { return c->canConvert(kPixelRGB, kPixelBGR); }},
        {"convertFrom", [&](imageContainer* c) { return c->convertFrom(kPixelBGR, src.get()); }},
        {"convertToType", [](imageContainer* c) { return c->convertToType(kPixelBGR); }},
        {"flipVertical", [](imageContainer* c) { return c->flipVertical(); }},
        {"fromYCbCrPlanes",
         [&](imageContainer* c) { return c->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 1); }},
        {"resizeFrom",
         [&](imageContainer* c) { return c->resizeFrom(src.get(), 0, 0, 4, 4, 2, 2, 2); }},
    };
    // A fresh container for each call keeps one call's effects from reaching the next.
    for (const auto& [name, call] : calls) {
        auto c = make(kPixelRGB, 6, 5);
        // This marker sits at byte 3 of row 4. It is later read straight through the locked
        // pointer to prove the memory was neither moved nor cleared.
        byteAt(c.get(), 1, 4, 0) = 42;
        uint8_t* data = nullptr;
        int step = 0;
        c->lock(&data, &step);
        CaptureStderr();
        EXPECT_FALSE(call(c.get())) << name;
        EXPECT_EQ(GetCapturedStderr(), "Cannot modify container when it is locked\n") << name;
        EXPECT_EQ(c->getType(), kPixelRGB) << name;
        EXPECT_EQ(c->getWidth(), 6) << name;
        EXPECT_EQ(c->rowStep(), step) << name;
        EXPECT_EQ(data[4 * step + 3], 42) << name;
        // fill changes contents only, not shape or storage, so it goes through while locked.
        c->fill(7);  // filling is allowed while locked
        EXPECT_EQ(data[4 * step + 3], 7) << name;
        // unlock returns the count that remains, here back to 0.
        EXPECT_EQ(c->unlock(), 0);
    }
}

TEST(ImageContainerTest, LockCountNeverGoesBelowZero) {
    auto c = make(kPixelGrey, 2, 2);
    uint8_t* d = nullptr;
    const uint8_t* cd = nullptr;
    int step = 0;
    // lock and lockConst share one counter and return the new count; both hand out the same
    // address.
    EXPECT_EQ(c->lock(&d, &step), 1);
    EXPECT_EQ(c->lockConst(&cd, &step), 2);
    EXPECT_EQ(cd, d);
    EXPECT_EQ(c->unlock(), 1);
    EXPECT_EQ(c->unlock(), 0);
    // An extra unlock leaves the count at 0 instead of going negative.
    EXPECT_EQ(c->unlock(), 0);
    EXPECT_EQ(c->lockCountForTesting(), 0);
    // With the count at 0, freeing is allowed again.
    EXPECT_TRUE(c->freeData());
}

TEST(ImageContainerTest, CropUncropAndAllocatedSize) {
    auto c = make(kPixelRGB, 20, 10);
    EXPECT_EQ(c->getAllocatedSize(), (vd_size{20, 10}));
    // Cropping to the full size still marks the container as cropped.
    ASSERT_TRUE(c->crop(20, 10));
    EXPECT_TRUE(c->isCropped());
    ASSERT_TRUE(c->crop(7, 3));
    EXPECT_EQ(c->getAllocatedSize(), (vd_size{20, 10}));
    EXPECT_EQ(c->getWidth(), 7);
    CaptureStderr();
    // Crop limits are checked against the 20×10 allocation, with one message for width and one for
    // height.
    EXPECT_FALSE(c->crop(21, 3));
    EXPECT_FALSE(c->crop(5, 11));
    EXPECT_EQ(GetCapturedStderr(),
              "Cropping to larger than original width\nCropping to larger than original height\n");
    c->uncrop();
    EXPECT_EQ(c->getWidth(), 20);
    EXPECT_EQ(c->getHeight(), 10);
    // uncrop restores the full size, yet isCropped still reports true.
    EXPECT_TRUE(c->isCropped());
}

TEST(ImageContainerTest, CopyDataToChecksItsRowsAndWidth) {
    auto c = make(kPixelRGB48, 5, 4);
    fillPattern(c.get(), 1);
    // Each output row holds 5 pixels × 6 bytes = 30 bytes, and the buffer has one spare byte.
    std::vector<uint8_t> out(30 * 4 + 1, 0xEE);
    // Rows 1 to 3 land 30 bytes apart, so source row 3 starts at offset 60.
    EXPECT_TRUE(c->copyDataTo(out.data(), 1, 3, 5, 30));
    EXPECT_EQ(std::memcmp(out.data(), &byteAt(c.get(), 0, 1, 0), 30), 0);
    EXPECT_EQ(std::memcmp(out.data() + 60, &byteAt(c.get(), 0, 3, 0), 30), 0);
    // In order: 2 + 3 rows exceed the 4 rows; a negative first row; width 6 exceeds 5; negative
    // rows; negative width; a step of 29 is shorter than a 30-byte row.
    const struct { int first, rows, width; ptrdiff_t step; } bad[] = {
        {2, 3, 5, 30}, {-1, 2, 5, 30}, {0, 2, 6, 30}, {0, -1, 5, 30}, {0, 2, -1, 30},
        {0, 2, 5, 29}};
    for (const auto& b : bad) {
        CaptureStderr();
        EXPECT_FALSE(c->copyDataTo(out.data(), b.first, b.rows, b.width, b.step));
        EXPECT_EQ(GetCapturedStderr(), "Bad copyDataTo\n");
    }
    CaptureStderr();
    // A null destination is refused with the same message.
    EXPECT_FALSE(c->copyDataTo(nullptr, 0, 1, 1, 30));
    EXPECT_EQ(GetCapturedStderr(), "Bad copyDataTo\n");
}

TEST(ImageContainerTest, CroppedContainerCopiesExactlyTheRegion) {
    auto c = make(kPixelRGB48, 9, 6);
    fillPattern(c.get(), 2);
    vd_ptr<vd_image_container_base> piece;
    // The arguments are x, y, width and height: x = 8 with width 1 is the last of the 9 columns.
    ASSERT_TRUE(c->createCroppedContainer(8, 0, 1, 6, &piece));  // the last column
    auto* p = static_cast<imageContainer*>(piece.get());
    EXPECT_EQ(p->getType(), kPixelRGB48);
    EXPECT_EQ(p->getWidth(), 1);
    // The new container is owned by piece alone.
    EXPECT_EQ(piece->refCountForTesting(), 1);
    for (int y = 0; y < 6; ++y)
        for (int b = 0; b < 6; ++b)
            ASSERT_EQ(byteAt(p, 0, y, b), byteAt(c.get(), 8, y, b));

    // In order: negative x; width 10 exceeds 9; x = 9 starts past the edge; 2 + 5 rows exceed 6;
    // zero width; a width so large that x + width would overflow int.
    const int bad[][4] = {{-1, 0, 1, 1}, {0, 0, 10, 1}, {9, 0, 1, 1}, {3, 2, 2, 5},
                          {0, 0, 0, 1}, {1, 1, 0x7fffffff, 1}};
    for (const auto& b : bad) {
        CaptureStderr();
        EXPECT_FALSE(c->createCroppedContainer(b[0], b[1], b[2], b[3], &piece));
        EXPECT_EQ(GetCapturedStderr(), "Invalid parameters to createCroppedContainer\n");
    }
    vd_ptr<imageContainer> empty;
    empty.attach(newImageContainer());
    CaptureStderr();
    EXPECT_FALSE(empty->createCroppedContainer(0, 0, 1, 1, &piece));
    EXPECT_EQ(GetCapturedStderr(), "Cannot create cropped container from unallocated container\n");
}

TEST(ImageContainerTest, CopyRegionFromChecksBothRectangles) {
    auto src = make(kPixelGrey16, 6, 5), dst = make(kPixelGrey16, 4, 4);
    fillPattern(src.get(), 3);
    // The arguments are source x, y, target x, y, width and height, as the checking loop reads
    // them: a 3×3 block from (3, 2) lands at (1, 1).
    ASSERT_TRUE(dst->copyRegionFrom(src.get(), 3, 2, 1, 1, 3, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int b = 0; b < 2; ++b)
                ASSERT_EQ(byteAt(dst.get(), 1 + x, 1 + y, b), byteAt(src.get(), 3 + x, 2 + y, b));
    // Any locks the copy takes on either container are released when it returns.
    EXPECT_EQ(dst->lockCountForTesting(), 0);
    EXPECT_EQ(src->lockCountForTesting(), 0);
    // 4 + 3 = 7 exceeds the source width of 6.
    EXPECT_FALSE(dst->copyRegionFrom(src.get(), 4, 0, 0, 0, 3, 1));   // past the source
    // 2 + 3 = 5 exceeds the target width of 4.
    EXPECT_FALSE(dst->copyRegionFrom(src.get(), 0, 0, 2, 0, 3, 1));   // past the target
    EXPECT_FALSE(dst->copyRegionFrom(src.get(), -1, 0, 0, 0, 1, 1));
    EXPECT_FALSE(dst->copyRegionFrom(src.get(), 0, 0, 0, 0, -1, 1));
    auto other = make(kPixelGrey, 6, 5);
    // Source and target must share one pixel type.
    EXPECT_FALSE(dst->copyRegionFrom(other.get(), 0, 0, 0, 0, 1, 1));  // other type
    // Overlapping regions of one buffer move as if through a copy.
    auto self = make(kPixelGrey, 5, 1);
    for (int x = 0; x < 5; ++x)
        byteAt(self.get(), x, 0, 0) = uint8_t(x + 1);
    // Shifting one row right by one pixel within the same buffer must give 1, 1, 2, 3, 4, as a
    // non-overlapping copy would, not smear the first value.
    ASSERT_TRUE(self->copyRegionFrom(self.get(), 0, 0, 1, 0, 4, 1));
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(byteAt(self.get(), x, 0, 0), x == 0 ? 1 : x);
}

TEST(ImageContainerTest, ConversionsTable) {
    auto rgb = make(kPixelRGB, 3, 2);
    fillPattern(rgb.get(), 4);
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    // Converting into an empty container allocates it; RGB to BGR swaps bytes 0 and 2 of each
    // pixel.
    ASSERT_TRUE(c->convertFrom(kPixelBGR, rgb.get()));
    EXPECT_EQ(byteAt(c.get(), 2, 1, 0), byteAt(rgb.get(), 2, 1, 2));
    EXPECT_EQ(byteAt(c.get(), 2, 1, 2), byteAt(rgb.get(), 2, 1, 0));

    auto grey16 = make(kPixelGrey16, 2, 1);
    // 257 × 100 + 128 = 25828 must come out as 100 and 65535 as 255, with the grey value copied
    // into all three channels.
    const uint16_t g[2] = {65535, 257 * 100 + 128};
    std::memcpy(&byteAt(grey16.get(), 0, 0, 0), g, 4);
    ASSERT_TRUE(c->convertFrom(kPixelRGB, grey16.get()));
    EXPECT_EQ(byteAt(c.get(), 0, 0, 1), 255);
    EXPECT_EQ(byteAt(c.get(), 1, 0, 0), 100);
    EXPECT_EQ(byteAt(c.get(), 1, 0, 2), 100);
    EXPECT_EQ(grey16->lockCountForTesting(), 0);

    auto rgb48 = make(kPixelRGB48, 1, 1);
    // 32896 = 128 × 257 maps to 128. Writing into BGR reverses the order, so 65535 ends up in byte
    // 0.
    const uint16_t px[3] = {0, 32896, 65535};
    std::memcpy(&byteAt(rgb48.get(), 0, 0, 0), px, 6);
    ASSERT_TRUE(c->convertFrom(kPixelBGR, rgb48.get()));
    EXPECT_EQ(byteAt(c.get(), 0, 0, 0), 255);
    EXPECT_EQ(byteAt(c.get(), 0, 0, 1), 128);
    EXPECT_EQ(byteAt(c.get(), 0, 0, 2), 0);
    // RGB to grey is not offered, and a null source is refused.
    EXPECT_FALSE(c->convertFrom(kPixelGrey, rgb.get()));
    EXPECT_FALSE(c->convertFrom(kPixelRGB, nullptr));

    EXPECT_TRUE(c->canConvert(kPixelGrey16, kPixelGrey));
    EXPECT_TRUE(c->canConvert(kPixelBGRA, kPixelRGB));
    EXPECT_FALSE(c->canConvert(kPixelRGB, kPixelGrey));
    EXPECT_FALSE(c->canConvert(kPixelNone, kPixelRGB));
}

TEST(ImageContainerTest, ConvertToTypeInPlaceKeepsOrAddsAlpha) {
    auto c = make(kPixelBGR, 5, 3);
    fillPattern(c.get(), 5);
    const uint8_t b = byteAt(c.get(), 4, 2, 0), r = byteAt(c.get(), 4, 2, 2);
    // The checks show kPixelBGRA keeps alpha in byte 0, set to 255: old blue moves to byte 1 and
    // old red to byte 3.
    ASSERT_TRUE(c->convertToType(kPixelBGRA));
    EXPECT_EQ(c->getChannels(), 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(byteAt(c.get(), x, y, 0), 255);
    EXPECT_EQ(byteAt(c.get(), 4, 2, 1), b);
    EXPECT_EQ(byteAt(c.get(), 4, 2, 3), r);

    auto d = make(kPixelRGB, 5, 3);
    fillPattern(d.get(), 6);
    // The crop is 2×2, but the pixel checked at (4, 2) lies outside it. This shows the conversion
    // covers the whole allocation.
    ASSERT_TRUE(d->crop(2, 2));
    const uint8_t g = byteAt(d.get(), 4, 2, 1);
    // kPixelRGBA puts alpha last, at byte 3.
    ASSERT_TRUE(d->convertToType(kPixelRGBA));
    EXPECT_EQ(byteAt(d.get(), 4, 2, 3), 255);
    EXPECT_EQ(byteAt(d.get(), 4, 2, 1), g);
    EXPECT_EQ(d->getWidth(), 2);  // the visible size stays
    ASSERT_TRUE(d->convertToType(kPixelRGB));
    EXPECT_EQ(byteAt(d.get(), 4, 2, 1), g);
    ASSERT_TRUE(d->convertToType(kPixelBGR));
    EXPECT_EQ(byteAt(d.get(), 4, 2, 1), g);
    // A refused conversion leaves the type as it was.
    EXPECT_FALSE(d->convertToType(kPixelGrey));
    EXPECT_EQ(d->getType(), kPixelBGR);

    auto grey = make(kPixelGrey16, 3, 2);
    const uint16_t v = 65535;
    std::memcpy(&byteAt(grey.get(), 2, 1, 0), &v, 2);
    // Grey16 to RGB in place: 65535 becomes 255 in every channel, and a zeroed pixel stays 0.
    ASSERT_TRUE(grey->convertToType(kPixelRGB));
    EXPECT_EQ(byteAt(grey.get(), 2, 1, 0), 255);
    EXPECT_EQ(byteAt(grey.get(), 2, 1, 2), 255);
    EXPECT_EQ(byteAt(grey.get(), 1, 1, 2), 0);
}

TEST(ImageContainerTest, FlipVerticalReversesVisibleRows) {
    auto c = make(kPixelRGB48, 3, 5);
    fillPattern(c.get(), 7);
    ASSERT_TRUE(c->crop(2, 3));
    // A visible row is 2 pixels × 6 bytes = 12 bytes.
    std::vector<uint8_t> row0(&byteAt(c.get(), 0, 0, 0), &byteAt(c.get(), 0, 0, 0) + 12);
    const uint8_t outside = byteAt(c.get(), 0, 4, 0);
    ASSERT_TRUE(c->flipVertical());
    // With 3 visible rows, row 0 moves to row 2.
    EXPECT_EQ(std::memcmp(row0.data(), &byteAt(c.get(), 0, 2, 0), 12), 0);
    // Row 4 lies outside the crop and must stay untouched.
    EXPECT_EQ(byteAt(c.get(), 0, 4, 0), outside);
    vd_ptr<imageContainer> empty;
    empty.attach(newImageContainer());
    EXPECT_FALSE(empty->flipVertical());
}

TEST(ImageContainerTest, CloneAndPadReplicateEdges) {
    auto src = make(kPixelRGB, 4, 3);
    fillPattern(src.get(), 8);
    ASSERT_TRUE(src->crop(3, 2));
    vd_ptr<imageContainer> clone;
    clone.attach(newImageContainer());
    // Padded: the source's allocation, cropped alike. Packed: the visible size, rows
    // exactly one visible row apart.
    ASSERT_TRUE(clone->cloneFrom(src.get(), false));
    EXPECT_EQ(clone->getWidth(), 3);
    EXPECT_EQ(clone->getAllocatedSize(), (vd_size{4, 3}));
    EXPECT_EQ(byteAt(clone.get(), 2, 1, 2), byteAt(src.get(), 2, 1, 2));
    ASSERT_TRUE(clone->cloneFrom(src.get(), true));
    EXPECT_EQ(clone->getAllocatedSize(), (vd_size{3, 2}));
    EXPECT_EQ(clone->rowStep(), 9);
    EXPECT_EQ(byteAt(clone.get(), 2, 1, 2), byteAt(src.get(), 2, 1, 2));

    // A border of 2 around the 3×2 visible area gives 7×6. Corners repeat the nearest edge pixel,
    // and (3, 3) is source (1, 1) shifted by 2.
    ASSERT_TRUE(clone->cloneWithBorder(src.get(), 2));
    EXPECT_EQ(clone->getWidth(), 7);
    EXPECT_EQ(clone->getHeight(), 6);
    EXPECT_EQ(byteAt(clone.get(), 0, 0, 1), byteAt(src.get(), 0, 0, 1));
    EXPECT_EQ(byteAt(clone.get(), 6, 5, 1), byteAt(src.get(), 2, 1, 1));
    EXPECT_EQ(byteAt(clone.get(), 3, 3, 0), byteAt(src.get(), 1, 1, 0));

    auto four = make(kPixelRGBA, 2, 2);
    // A four-channel source is refused, and clone is left unallocated rather than keeping its
    // earlier data.
    EXPECT_FALSE(clone->cloneWithBorder(four.get(), 1));
    EXPECT_FALSE(clone->isAllocated());

    auto big = make(kPixelRGB, 5, 4);
    big->fill(255);
    // The source's visible 3×2 lands in the top-left of the 5×4 target. The last column and row
    // are then repeated outward: (4, 0) takes source (2, 0), (1, 3) takes (1, 1), and (4, 3) takes
    // (2, 1).
    ASSERT_TRUE(big->padFrom(src.get()));
    EXPECT_EQ(byteAt(big.get(), 4, 0, 0), byteAt(src.get(), 2, 0, 0));
    EXPECT_EQ(byteAt(big.get(), 1, 3, 2), byteAt(src.get(), 1, 1, 2));
    EXPECT_EQ(byteAt(big.get(), 4, 3, 1), byteAt(src.get(), 2, 1, 1));
    auto small = make(kPixelRGB, 2, 2);
    // A target smaller than the source's visible size is refused.
    EXPECT_FALSE(small->padFrom(src.get()));

    CaptureStderr();
    // Cloning from null reports success but prints a message and leaves the container empty.
    EXPECT_TRUE(clone->cloneFrom(nullptr, false));
    EXPECT_EQ(GetCapturedStderr(), "Trying to clone empty container\n");
    EXPECT_FALSE(clone->isAllocated());
}

TEST(ImageContainerTest, ResizeFromValidatesTheSourceRectangle) {
    auto src = make(kPixelRGB, 8, 6);
    fillPattern(src.get(), 9);
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    // The arguments are the source x, y, width and height, then the output width, height and mode.
    // Here a 4×4 block at (2, 2) shrinks to 2×2, so output (0, 0) averages source (2..3, 2..3).
    ASSERT_TRUE(c->resizeFrom(src.get(), 2, 2, 4, 4, 2, 2, kResizeLinear));
    EXPECT_EQ(c->getWidth(), 2);
    for (int b = 0; b < 3; ++b) {
        const int sum = byteAt(src.get(), 2, 2, b) + byteAt(src.get(), 3, 2, b) +
                        byteAt(src.get(), 2, 3, b) + byteAt(src.get(), 3, 3, b);
        EXPECT_NEAR(byteAt(c.get(), 0, 0, b), sum / 4.0, 0.51);
    }
    // In order: 5 + 4 exceeds width 8; height 7 exceeds 6; negative x; zero width; zero output
    // width; a width so large that x + width would overflow int.
    const int bad[][6] = {{5, 0, 4, 4, 2, 2}, {0, 0, 8, 7, 2, 2}, {-1, 0, 2, 2, 1, 1},
                          {0, 0, 0, 2, 1, 1}, {0, 0, 2, 2, 0, 1}, {1, 1, 0x7fffffff, 2, 1, 1}};
    for (const auto& b : bad)
        EXPECT_FALSE(c->resizeFrom(src.get(), b[0], b[1], b[2], b[3], b[4], b[5], kResizeLinear));
    EXPECT_FALSE(c->resizeFrom(src.get(), 0, 0, 8, 6, 4, 3, 3));  // unknown code
    auto multi = make(kPixelGrey, 1, 1);
    ASSERT_TRUE(multi->createMultichannel(kPixelMulti8, 2, 4, 4));
    // A multichannel source is refused.
    EXPECT_FALSE(c->resizeFrom(multi.get(), 0, 0, 4, 4, 2, 2, kResizeLinear));

    // One pixel wide on both sides: nearest neighbour whatever the code, so a column of
    // distinct values is sampled, not blurred.
    auto col = make(kPixelGrey, 1, 8);
    for (int y = 0; y < 8; ++y)
        byteAt(col.get(), 0, y, 0) = uint8_t(y * 30);
    ASSERT_TRUE(c->resizeFrom(col.get(), 0, 0, 1, 8, 1, 4, kResizeCubic));
    // Blending two neighbours such as 30 and 60 would give a value like 45, which fails this
    // check.
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(byteAt(c.get(), 0, y, 0) % 30, 0) << y;

    // Resizing a container from itself works from a copy.
    ASSERT_TRUE(src->resizeFrom(src.get(), 0, 0, 8, 6, 4, 3, kResizeSuper));
    EXPECT_EQ(src->getWidth(), 4);
}

TEST(ImageContainerTest, TileCountsRoundUp) {
    // 1000 / 256 rounds up to 4; 256 / 256 is exactly 1.
    EXPECT_EQ(tileCounts({1000, 256}, {256, 256}), (vd_size{4, 1}));
    // 257 / 128 rounds up to 3.
    EXPECT_EQ(tileCounts({1024, 257}, {256, 128}), (vd_size{4, 3}));
    EXPECT_EQ(tileCounts({0, 0}, {256, 256}), (vd_size{0, 0}));
    // The count must come out as 8388608 even though the width plus 255 lies beyond int range.
    EXPECT_EQ(tileCounts({0x7fffffff, 1}, {256, 256}), (vd_size{8388608, 1}));
    // A zero tile size gives zero counts rather than dividing by zero.
    EXPECT_EQ(tileCounts({100, 100}, {0, 256}), (vd_size{0, 0}));
}
