/*
 * Checks pointer blocks (exact sizes, validity, the count of live blocks) and overlapping moves
 * with BlockMove.
 */
#include "platform/memory/Memory.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Memory, BlocksKnowTheirSizeAndValidity)
{
    // Counts are compared with this starting value, so blocks that were already live do not
    // matter.
    std::size_t before = LivePtrCount();
    Ptr a = NewPtr(10);
    Ptr z = NewPtrClear(16);
    // A block of zero bytes is still a real block: non-null, counted and to be disposed.
    Ptr empty = NewPtr(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GetPtrSize(a), 10);
    EXPECT_EQ(GetPtrSize(z), 16);
    EXPECT_EQ(GetPtrSize(empty), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(z[i], 0);
    EXPECT_TRUE(IsPointerValid(a));
    EXPECT_EQ(LivePtrCount(), before + 3);

    char stack[4] = {};
    const char* literal = "text";
    EXPECT_FALSE(IsPointerValid(stack));
    EXPECT_FALSE(IsPointerValid(literal));
    EXPECT_FALSE(IsPointerValid(nullptr));
    EXPECT_FALSE(IsPointerValid(a + 1)); // inside a block is not a block
    EXPECT_EQ(GetPtrSize(stack), -1);

    DisposePtr(a);
    DisposePtr(z);
    DisposePtr(empty);
    DisposePtr(nullptr);
    EXPECT_EQ(LivePtrCount(), before);
}

TEST(Memory, BlockMoveHandlesOverlap)
{
    char buf[] = "abcdefgh";
    // The source comes first: "abcde" lands at index 2, giving "ab" + "abcde" + "h".
    BlockMove(buf, buf + 2, 5); // forward overlap
    EXPECT_STREQ(buf, "ababcdeh");
    char buf2[] = "abcdefgh";
    BlockMove(buf2 + 2, buf2, 5); // backward overlap
    EXPECT_STREQ(buf2, "cdefgfgh");
    BlockMove(buf2, buf2 + 1, 0);
    // Zero and negative lengths move nothing.
    BlockMove(buf2, buf2 + 1, -3);
    EXPECT_STREQ(buf2, "cdefgfgh");
}
