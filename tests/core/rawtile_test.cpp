/*
 * Tests raw tiles. A new tile holds one reference and is valid only with a non-zero size and a
 * type. setSize moves the valid length within the allocated block. clone gives a copy with its own
 * block, sized to the valid bytes.
 */
#include "core/rawtile.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(RawTileTest, ValidOnlyWithDataSizeAndType) {
    vd_ptr<vd_raw_tile> t;
    ASSERT_TRUE(createRawTile(&t));
    EXPECT_EQ(t->refCountForTesting(), 1);
    EXPECT_FALSE(t->isValid());
    EXPECT_EQ(t->getSize(), 0u);
    EXPECT_EQ(t->getType(), 0);

    // The arguments are the byte size, then width and height; the bytes start zeroed.
    ASSERT_TRUE(t->allocate(100, 256, 128));
    EXPECT_FALSE(t->isValid());  // no type yet
    t->setType(7);
    EXPECT_TRUE(t->isValid());
    int w = 0, h = 0;
    t->getImageSize(&w, &h);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 128);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(t->getData()[i], 0);

    // A zero-byte allocation still yields a pointer but leaves the tile invalid.
    ASSERT_TRUE(t->allocate(0, 1, 1));
    EXPECT_NE(t->getData(), nullptr);
    EXPECT_FALSE(t->isValid());
}

TEST(RawTileTest, SetSizeStaysWithinTheBlockAndCloneCopiesTheValidBytes) {
    vd_ptr<vd_raw_tile> t;
    ASSERT_TRUE(createRawTile(&t));
    ASSERT_TRUE(t->allocate(100, 16, 8));
    t->setType(34933);
    for (int i = 0; i < 100; ++i)
        t->getData()[i] = uint8_t(i);
    uint8_t* block = t->getData();
    EXPECT_TRUE(t->setSize(40));
    EXPECT_EQ(t->getData(), block);
    EXPECT_EQ(t->getSize(), 40u);
    // 101 exceeds the 100-byte block, so it is refused and the size stays 40.
    EXPECT_FALSE(t->setSize(101));  // beyond the allocated block
    EXPECT_EQ(t->getSize(), 40u);
    EXPECT_TRUE(t->setSize(100));
    EXPECT_TRUE(t->setSize(40));

    vd_ptr<vd_raw_tile> c;
    ASSERT_TRUE(t->clone(&c));
    EXPECT_EQ(c->refCountForTesting(), 1);
    EXPECT_NE(c->getData(), t->getData());
    EXPECT_EQ(c->getSize(), 40u);
    EXPECT_EQ(c->getType(), 34933);
    int w = 0, h = 0;
    c->getImageSize(&w, &h);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(std::memcmp(c->getData(), t->getData(), 40), 0);
    EXPECT_FALSE(c->setSize(41));  // the clone's block holds only the valid bytes
}
