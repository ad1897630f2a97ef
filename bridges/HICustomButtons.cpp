/*
 * Fills the global button and tab image tables with PNG images from folders under "Images".
 * HICustomButtonLoadImages does the work once: it loads the tab sets, then hands each button
 * folder to LoadClassFolder with the set number it belongs to. The file tables tie each file name
 * to a slot, and subfolder builds the path. Other code reads the tables directly, so loading has
 * to come before drawing.
 */
#include "bridges/HICustomButtons.h"

#include "base/CarbonCommonImages.h"

#include <string>

IndexedArray<ButtonIconSet, 1, 5> ButtonIcons;
IndexedArray<TabImageSet, 1, 4> TabImages;
const IndexedArray<Str63, 1, 4> kToolbarStyleNames
    = { { "standard", "glossy metal", "metallic", "toolbar" } };

namespace {

// Order matters: the name at position n goes into slot n + 1, so "active_content.png" at position
// 2 fills slot 3, kButtonActiveContent.
constexpr const char* kButtonFiles[] = {
    "seperator.png",
    "popup arrows.png",
    "active_content.png",
    "active_left.png",
    "active_right.png",
    "pressed_content.png",
    "pressed_left.png",
    "pressed_right.png",
    "selected_content.png",
    "selected_left.png",
    "selected_right.png",
};
// Catches a missing or extra name, but not two that are swapped.
static_assert(std::size(kButtonFiles) == ButtonIconSet::kLast);

// Carries its slot explicitly, because the tab slots have gaps and position could not give the
// number.
struct TabFile {
    int slot;
    const char* name;
};

// In load order, which is not slot order.
constexpr TabFile kTabFiles[] = {
    { kTabBackground, "background.png" },
    { kTabLeftActive, "left_active.png" },
    { kTabLeftInactive, "left_inactive.png" },
    { kTabLeftPressed, "left_pressed.png" },
    { kTabRightActive, "right_active.png" },
    { kTabRightInactive, "right_inactive.png" },
    { kTabRightPressed, "right_pressed.png" },
    { kTabCenterActive, "center_active.png" },
    { kTabCenterInactive, "center_inactive.png" },
    { kTabCenterPressed, "center_pressed.png" },
    { kTabCloseboxActive, "closebox_active.png" },
    { kTabCloseboxActivePressed, "closebox_active_pressed.png" },
    { kTabCloseboxInactive, "closebox_inactive.png" },
    { kTabCloseboxInactivePressed, "closebox_inactive_pressed.png" },
    { kTabCloseboxPressed, "closebox_pressed.png" },
};

// The folder text is built as a Str255 and handed on as a Str63, which keeps its first
// 63 bytes, as the loader's parameter does.
Str63 subfolder(const char* prefix, const Str63& folder)
{
    return Str63(std::string(prefix) + folder.str());
}

} // namespace

void HICustomButtonLoadImages()
{
    // One slot stands for the whole load. If it is still null after a load, the next call loads
    // everything again.
    if (ButtonIcons[1][kButtonActiveContent])
        return;
    LoadTabImages();
    LoadClassFolder(2, "Round Corner");
    LoadClassFolder(1, "Bevel Corner");
    LoadClassFolder(3, "Silver");
    LoadClassFolder(4, "Toolbar");
}

void LoadClassFolder(std::int16_t index, const Str63& folder)
{
    if (!ButtonIcons.contains(index))
        return;
    // Images already in the set are dropped, not released: readers may hold them borrowed.
    ButtonIconSet& set = ButtonIcons[index];
    set = {};
    Str63 path = subfolder("Images/Custom Buttons/", folder);
    for (int slot = ButtonIconSet::kFirst; slot <= ButtonIconSet::kLast; ++slot)
        set[slot] = LoadPNGImage(kButtonFiles[slot - 1], path);
}

void LoadTabImages()
{
    for (int i = 1; i <= 4; ++i) {
        // The same number picks the style's folder and its tab set: 2 reads "Images/Tab
        // Images/glossy metal" into TabImages[2].
        Str63 path = subfolder("Images/Tab Images/", kToolbarStyleNames[i]);
        for (const auto& file : kTabFiles)
            TabImages[i][file.slot] = LoadPNGImage(file.name, path);
    }
}

void HICustomButtonsInitialization()
{
    HICustomButtonLoadImages();
}

void HICustomButtonsResetForTesting()
{
    for (auto& set : ButtonIcons.items)
        for (auto& image : set.items) {
            CGImageRelease(image);
            // Clearing the slot prevents a second release and lets HICustomButtonLoadImages load
            // again.
            image = nullptr;
        }
    for (auto& set : TabImages.items)
        for (auto& image : set.items) {
            CGImageRelease(image);
            image = nullptr;
        }
}
