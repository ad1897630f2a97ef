// The secret's owner: one clear copy while it lives, none after, whatever was done to it on
// the way (growing byte by byte, moves, assignments, an explicit copy, cutting it short).

#include "base/SecretString.h"
#include "tests/support/SecretScan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace {

// Longer than the first buffer, so appending it byte by byte outgrows that buffer twice.
constexpr MaskedText kSecret(
    "c0rrect-h0rse-battery-staple/7Qx9-Lm2v-Pp8w-Zt4k-Ju6n-Rb1y-Hs3d-Wq5e-Fg0a-Nc2r-Xv7m"
    "/Kd4s-Tq8u-Bz3o-Yp6l-Ea1i-Gh5c-Mw9v-Ox2j-Sn7f-Ur0t");

// Copying has to be spelled out with copy(), so a secret is not duplicated by a plain assignment
// or a by-value argument.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);
static_assert(std::is_nothrow_move_assignable_v<SecretString>);
// Keeps the text long enough for the regrowth described above; cutting it to 128 bytes or fewer
// stops the build.
static_assert(kSecret.size() > 128);

// The allocator writes its own pointers over the start of a freed block: the scan looks
// for the rest.
const SecretScan& Scan()
{
    // Built on first use and shared by all the tests here.
    static const SecretScan s_scan(kSecret, 32);
    return s_scan;
}

int Copies()
{
    return Scan().countUtf8();
}

TEST(SecretString, TheScanSeesACopyWhileItLivesAndNoneAfter)
{
    // A copy already in memory would shift each later count, so the test stops here.
    ASSERT_EQ(Copies(), 0) << "the test itself holds the secret in clear";
    {
        SecretString secret = Unmasked(kSecret);
        EXPECT_EQ(secret.size(), kSecret.size());
        EXPECT_EQ(Copies(), 1);
    }
    EXPECT_EQ(Copies(), 0);
}

TEST(SecretString, EveryWayOfHandlingItLeavesOneCopyWhileAliveAndNoneAfter)
{
    struct Case {
        const char* name;
        int copiesWhileAlive;
        // Whatever the action leaves in these two outlives it and is counted; its own locals are
        // gone by then.
        std::function<void(std::optional<SecretString>& kept, std::optional<SecretString>& other)> act;
    };
    const Case cases[] = {
        { "grown byte by byte", 1,
            [](auto& kept, auto&) {
                kept.emplace();
                SecretString whole = Unmasked(kSecret);
                // The source is destroyed when the action returns, so the one copy counted is the
                // grown one. Buffers outgrown on the way must have been wiped, or they would be
                // counted too.
                for (char c : whole.view())
                    kept->append(c);
            } },
        { "grown in pieces", 1,
            [](auto& kept, auto&) {
                SecretString whole = Unmasked(kSecret);
                // The pieces are bytes 0 to 9, 10 to 69 and 70 to the end, which join up without a
                // gap.
                kept.emplace(whole.view().substr(0, 10));
                kept->append(whole.view().substr(10, 60));
                kept->append(whole.view().substr(70));
            } },
        { "moved into a new owner", 1,
            [](auto& kept, auto&) {
                SecretString first = Unmasked(kSecret);
                kept.emplace(std::move(first));
            } },
        { "moved over another secret", 1,
            [](auto& kept, auto& other) {
                kept.emplace(Unmasked(kSecret));
                // Two copies exist until the move. Afterwards both owners are still alive, yet
                // only one copy may remain.
                other.emplace(Unmasked(kSecret));
                *kept = std::move(*other);
            } },
        { "assigned another value", 0,
            [](auto& kept, auto&) {
                kept.emplace(Unmasked(kSecret));
                // The new text is 14 bytes, far shorter than the secret, so the old tail beyond it
                // has to be wiped as well.
                kept->assign("something else");
            } },
        { "cut short", 0,
            [](auto& kept, auto&) {
                kept.emplace(Unmasked(kSecret));
                // The owner lives on with 5 bytes; the rest must be gone at once, not when it is
                // destroyed.
                kept->truncate(5);
            } },
        { "copied on purpose", 2,
            [](auto& kept, auto& other) {
                kept.emplace(Unmasked(kSecret));
                other.emplace(kept->copy());
            } },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            // The inner scope keeps both owners alive for the first count and destroys them before
            // the second.
            std::optional<SecretString> kept, other;
            k.act(kept, other);
            EXPECT_EQ(Copies(), k.copiesWhileAlive);
        }
        EXPECT_EQ(Copies(), 0);
    }
}

TEST(SecretString, TextAndNulEndAfterEachChange)
{
    SecretString s("ab");
    s.append('c');
    s.append(s.view()); // its own bytes, while the buffer may move
    EXPECT_EQ(s.view(), "abcabc");
    for (int i = 0; i < 100; ++i)
        s.append(s.view().substr(0, 3));
    // The 6 bytes of "abcabc" plus 100 appends of 3 make 306, so the last 6 are again "abcabc".
    EXPECT_EQ(s.size(), 306u);
    EXPECT_EQ(s.view().substr(300), "abcabc");
    EXPECT_EQ(s.data()[s.size()], '\0');
    s.truncate(2);
    EXPECT_EQ(std::string_view(s.data()), "ab");
    // A length beyond the end changes nothing: truncate never grows the text.
    s.truncate(10);
    EXPECT_EQ(s.view(), "ab");

    SecretString moved(std::move(s));
    // A moved-from string stays usable: it is empty, and data() still points to a NUL rather than
    // being null. The same holds after clear().
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.data(), "");
    EXPECT_EQ(moved.view(), "ab");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_STREQ(moved.data(), "");
    moved.assign("");
    EXPECT_TRUE(moved.empty());
}

} // namespace
