/*
 * Checks the size limits, zeroed four-byte pixels and reference counting of Image.
 */
#include "platform/image/Image.h"

#include <gtest/gtest.h>

TEST(Image, CreateRefusesEmptyAndOversizedImages)
{
    EXPECT_EQ(Image::create(0, 5), nullptr);
    EXPECT_EQ(Image::create(5, 0), nullptr);
    // 8192 x 4097 is 33,562,624 pixels, 8192 more than 8192 x 4096.
    EXPECT_EQ(Image::create(1u << 13, (1u << 12) + 1), nullptr); // one row over the pixel limit
    EXPECT_EQ(Image::create(UINT32_MAX, UINT32_MAX), nullptr);

    RetainedImage image(Image::create(3, 2));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 3u);
    EXPECT_EQ(image->height(), 2u);
    EXPECT_EQ(image->bytes_per_row(), 12u);
    ASSERT_EQ(image->pixels().size(), 24u);
    for (auto byte : image->pixels())
        EXPECT_EQ(byte, 0);
}

TEST(Image, RetainAndReleaseCount)
{
    Image* image = Image::create(1, 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->retain_count(), 1u);
    EXPECT_EQ(CGImageRetain(image), image);
    EXPECT_EQ(image->retain_count(), 2u);
    {
        // The wrapper takes over the reference added by CGImageRetain without adding one, so
        // leaving the block brings the count from 2 back to 1.
        RetainedImage held(image);
        EXPECT_EQ(CGImageGetWidth(held.get()), 1u);
    }
    EXPECT_EQ(image->retain_count(), 1u);
    CGImageRelease(nullptr);
    CGImageRelease(image); // the last release frees it; the sanitizer build catches a leak or double free
}
