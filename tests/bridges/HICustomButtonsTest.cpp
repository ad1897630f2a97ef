/*
 * Fills a temporary bundle with PNG files, runs the image loader and checks which entries of
 * ButtonIcons and TabImages it set. Both tables are global, so the fixture resets them around each
 * test. A test writes its files before the load call and keeps the bundle alive during it, because
 * the loader reads from the main bundle that ImageBundle installs. The slot numbers and file names
 * are checked against the two maps below.
 */
#include "bridges/HICustomButtons.h"

#include "tests/support/ImageBundle.h"

#include <array>
#include <map>
#include <vector>

namespace {

// A folder's set number is its position plus one: "Silver" is button set 3 and "glossy metal" is
// tab set 2.
const char* const kButtonFolders[] = { "Bevel Corner", "Round Corner", "Silver", "Toolbar" };
const char* const kTabFolders[] = { "standard", "glossy metal", "metallic", "toolbar" };

// Slot -> file, written out independently of the module's own tables.
const std::map<int, std::string> kButtonSlotFiles = {
    { 1, "seperator.png" },
    { 2, "popup arrows.png" },
    { 3, "active_content.png" },
    { 4, "active_left.png" },
    { 5, "active_right.png" },
    { 6, "pressed_content.png" },
    { 7, "pressed_left.png" },
    { 8, "pressed_right.png" },
    { 9, "selected_content.png" },
    { 10, "selected_left.png" },
    { 11, "selected_right.png" },
};
// Slots 14, 15, 16 and 19 have no file here, and the full-bundle test expects them to stay null.
const std::map<int, std::string> kTabSlotFiles = {
    { 1, "background.png" },
    { 2, "left_active.png" },
    { 3, "left_inactive.png" },
    { 4, "left_pressed.png" },
    { 5, "right_active.png" },
    { 6, "right_inactive.png" },
    { 7, "right_pressed.png" },
    { 8, "center_active.png" },
    { 9, "center_inactive.png" },
    { 10, "center_pressed.png" },
    { 11, "closebox_active.png" },
    { 12, "closebox_inactive.png" },
    { 13, "closebox_pressed.png" },
    { 17, "closebox_active_pressed.png" },
    { 18, "closebox_inactive_pressed.png" },
};

// Every image gets the width of its slot and the height of its set, so a table entry
// shows which file it came from.
void WriteButtonSet(const ImageBundle& bundle, int set)
{
    for (const auto& [slot, file] : kButtonSlotFiles)
        bundle.png(std::string("Images/Custom Buttons/") + kButtonFolders[set - 1] + "/" + file, slot, set);
}

void WriteTabSet(const ImageBundle& bundle, int set)
{
    for (const auto& [slot, file] : kTabSlotFiles)
        bundle.png(std::string("Images/Tab Images/") + kTabFolders[set - 1] + "/" + file, slot, set);
}

class HICustomButtonsTest : public ::testing::Test {
protected:
    // Cleared before the test as well, so that images loaded earlier in the process can neither
    // satisfy a check nor keep the loader from running.
    void SetUp() override { HICustomButtonsResetForTesting(); }
    void TearDown() override { HICustomButtonsResetForTesting(); }

    // Covers 5 button sets of 11 slots and 4 tab sets of 19, both counted from 1.
    static void expectAllNull()
    {
        for (int set = 1; set <= 5; ++set)
            for (int slot = 1; slot <= 11; ++slot)
                EXPECT_EQ(ButtonIcons[set][slot], nullptr) << "button " << set << "/" << slot;
        for (int set = 1; set <= 4; ++set)
            for (int slot = 1; slot <= 19; ++slot)
                EXPECT_EQ(TabImages[set][slot], nullptr) << "tab " << set << "/" << slot;
    }

    static void expectButtonSet(int set)
    {
        for (int slot = 1; slot <= 11; ++slot) {
            CGImageRef image = ButtonIcons[set][slot];
            // A failure here leaves only this helper; the calling test goes on with its next
            // statement.
            ASSERT_NE(image, nullptr) << "button " << set << "/" << slot;
            EXPECT_EQ(CGImageGetWidth(image), std::size_t(slot));
            EXPECT_EQ(CGImageGetHeight(image), std::size_t(set));
            EXPECT_EQ(image->retain_count(), 1u);
        }
    }

    // Flattens both tables into one list, first the buttons and then the tabs, so that two
    // snapshots can be compared position by position. The pointers are borrowed, and empty slots
    // appear as nulls.
    static std::vector<CGImageRef> everySlot()
    {
        std::vector<CGImageRef> all;
        for (auto& set : ButtonIcons.items)
            all.insert(all.end(), std::begin(set.items), std::end(set.items));
        for (auto& set : TabImages.items)
            all.insert(all.end(), std::begin(set.items), std::end(set.items));
        return all;
    }
};

} // namespace

TEST_F(HICustomButtonsTest, FullBundleFillsEverySlotFromItsFile)
{
    ImageBundle bundle;
    for (int set = 1; set <= 4; ++set) {
        WriteButtonSet(bundle, set);
        WriteTabSet(bundle, set);
        // No slot stands for closebox.png. Its width of 99 matches no slot number, so loading it
        // anywhere would fail the checks below.
        bundle.png(std::string("Images/Tab Images/") + kTabFolders[set - 1] + "/closebox.png", 99);
    }
    HICustomButtonsInitialization();

    for (int set = 1; set <= 4; ++set)
        expectButtonSet(set);
    for (int slot = 1; slot <= 11; ++slot)
        EXPECT_EQ(ButtonIcons[5][slot], nullptr) << "set 5 slot " << slot;
    for (int set = 1; set <= 4; ++set) {
        for (int slot = 1; slot <= 19; ++slot) {
            CGImageRef image = TabImages[set][slot];
            if (!kTabSlotFiles.count(slot)) {
                EXPECT_EQ(image, nullptr) << "tab " << set << "/" << slot;
                continue;
            }
            ASSERT_NE(image, nullptr) << "tab " << set << "/" << slot;
            EXPECT_EQ(CGImageGetWidth(image), std::size_t(slot)) << "tab " << set << "/" << slot;
            EXPECT_EQ(CGImageGetHeight(image), std::size_t(set));
        }
    }
    EXPECT_EQ(kToolbarStyleNames[2].view(), "glossy metal");
}

TEST_F(HICustomButtonsTest, BundleWithoutImagesLeavesEverySlotNull)
{
    ImageBundle bundle;
    bundle.write("readme.rtf", "{\\rtf1}");
    HICustomButtonLoadImages();
    expectAllNull();
}

TEST_F(HICustomButtonsTest, OnlyRoundCornerFillsOnlySetTwo)
{
    ImageBundle bundle;
    WriteButtonSet(bundle, 2);
    bundle.mkdir("Images/Tab Images");
    HICustomButtonLoadImages();

    expectButtonSet(2);
    for (int set : { 1, 3, 4, 5 })
        for (int slot = 1; slot <= 11; ++slot)
            EXPECT_EQ(ButtonIcons[set][slot], nullptr) << "button " << set << "/" << slot;
    for (int set = 1; set <= 4; ++set)
        for (int slot = 1; slot <= 19; ++slot)
            EXPECT_EQ(TabImages[set][slot], nullptr) << "tab " << set << "/" << slot;
}

TEST_F(HICustomButtonsTest, BadFilesLeaveOnlyTheirOwnSlotsNull)
{
    ImageBundle bundle;
    WriteButtonSet(bundle, 3);
    bundle.write("Images/Custom Buttons/Silver/pressed_left.png", "GIF89a not a png");
    RetainedImage whole(Image::create(8, 8));
    auto bytes = encode_png(*whole);
    ASSERT_TRUE(bytes);
    // Dropping 30 bytes removes the 12-byte IEND chunk and part of the chunk before it, so the
    // file starts as a valid PNG but ends too early.
    bundle.write(
        "Images/Custom Buttons/Silver/selected_right.png", std::string(bytes->begin(), bytes->end() - 30));
    HICustomButtonLoadImages();

    for (int slot = 1; slot <= 11; ++slot) {
        bool bad = slot == kButtonPressedLeft || slot == kButtonSelectedRight;
        EXPECT_EQ(ButtonIcons[3][slot] == nullptr, bad) << "slot " << slot;
    }
}

TEST_F(HICustomButtonsTest, SecondCallLoadsAgainOnlyWithoutBevelActiveContent)
{
    ImageBundle bundle;
    WriteButtonSet(bundle, 1);
    WriteTabSet(bundle, 1);
    HICustomButtonLoadImages();
    auto first = everySlot();
    HICustomButtonLoadImages();
    EXPECT_EQ(everySlot(), first); // slot 3 of set 1 is set: nothing is loaded again

    std::filesystem::path marker = files::MainBundleResourcesPath() + "/Images/Custom Buttons/Bevel Corner";
    // Without this file slot 3 of set 1 stays null, and that slot is what the loader takes as the
    // sign of an earlier load.
    std::filesystem::remove(marker / "active_content.png");
    HICustomButtonsResetForTesting();
    HICustomButtonLoadImages();
    ASSERT_EQ(ButtonIcons[1][kButtonActiveContent], nullptr);
    auto without_marker = everySlot();
    HICustomButtonLoadImages();
    auto reloaded = everySlot();
    // The old images have not been released yet, so a new image cannot take over an old address
    // and differing pointers prove a real reload.
    EXPECT_NE(reloaded, without_marker);
    // Index 5 * 11 = 55 is the first tab entry, right after the buttons: the tabs are loaded again
    // together with them.
    EXPECT_NE(TabImages[1][kTabBackground], without_marker[5 * 11]);
    // The tables drop what they held when they reload; those images are ours to release.
    for (CGImageRef image : without_marker)
        CGImageRelease(image);
}

TEST_F(HICustomButtonsTest, LoadClassFolderIgnoresIndexesOutsideTheTable)
{
    ImageBundle bundle;
    WriteButtonSet(bundle, 4);
    // -1 and 0 lie below the first set, 6 is just past the last, and 32767 is the largest 16-bit
    // value.
    for (std::int16_t index : { -1, 0, 6, 32767 })
        LoadClassFolder(index, "Toolbar");
    expectAllNull();
    // Set 5 is the last valid index. The files were made for set 4 and are 4 pixels high, so
    // expectButtonSet(5) would not fit and only the widths are compared.
    LoadClassFolder(5, "Toolbar");
    for (int slot = 1; slot <= 11; ++slot)
        EXPECT_EQ(CGImageGetWidth(ButtonIcons[5][slot]), std::size_t(slot));
}
