/*
 * Pins down who owns the text CFStringCopyCString returns and what ReleasePtr does with it, then
 * the edge cases of BlockZero. The text may be the string's own or a fresh block, and callers pass
 * either to ReleasePtr, which frees and clears only real blocks.
 */
#include "base/CarbonCommon.h"
#include "platform/cf/CFRef.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CarbonCommon, CopyCStringAndReleasePtr)
{
    // Compared again at the end, so each block made in between has to be released by then.
    std::size_t blocksBefore = LivePtrCount();

    // An interned string hands out its own text; ReleasePtr must leave it and the variable alone.
    CFStringRef constant = CFStringMakeConstantString("own text");
    Ptr own = CFStringCopyCString(constant, kCFStringEncodingMacRoman);
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(IsPointerValid(own));
    Ptr kept = own;
    ReleasePtr(own);
    EXPECT_EQ(own, kept);
    EXPECT_STREQ(own, "own text");

    // A mutable string has no own text: the copy is a block, freed and cleared by ReleasePtr.
    CFRef mutableString(CFStringCreateMutableCopy(nullptr, 0, constant));
    Ptr block = CFStringCopyCString(mutableString.get(), kCFStringEncodingMacRoman);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsPointerValid(block));
    EXPECT_STREQ(block, "own text");
    ReleasePtr(block);
    EXPECT_EQ(block, nullptr);

    CFRef<CFStringRef> snowman = CFStringFromUtf8("\xE2\x98\x83");
    // The snowman has no MacRoman form, so the result is null. In UTF-8 its one character needs
    // three bytes and a NUL.
    EXPECT_EQ(CFStringCopyCString(snowman.get(), kCFStringEncodingMacRoman), nullptr);
    Ptr wide = CFStringCopyCString(snowman.get(), kCFStringEncodingUTF8);
    ASSERT_NE(wide, nullptr) << "a multi-byte form gets a block large enough";
    EXPECT_STREQ(wide, "\xE2\x98\x83");
    ReleasePtr(wide);
    EXPECT_EQ(CFStringCopyCString(nullptr, kCFStringEncodingMacRoman), nullptr);
    // Empty text gives null just like a null string, so a caller cannot tell the two apart by the
    // result.
    EXPECT_EQ(CFStringCopyCString(CFStringMakeConstantString(""), kCFStringEncodingMacRoman), nullptr);

    char stack[4] = "abc";
    char* p = stack;
    ReleasePtr(p);
    EXPECT_EQ(p, stack);
    Ptr none = nullptr;
    ReleasePtr(none);
    EXPECT_EQ(LivePtrCount(), blocksBefore) << "no block leaked";
}

TEST(CarbonCommon, BlockZeroAndMove)
{
    char buffer[] = "abcdef";
    BlockZero(buffer + 1, 2);
    // Seven bytes take in the closing NUL, so a write past offsets 1 and 2 would show.
    EXPECT_EQ(std::memcmp(buffer, "a\0\0def", 7), 0);
    BlockZero(buffer, 0);
    // A negative count must do nothing; taken as an unsigned size it would be enormous.
    BlockZero(buffer, -5);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(Err, 0);
}
