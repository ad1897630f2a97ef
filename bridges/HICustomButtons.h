#pragma once
// The images custom-drawn push buttons and tab controls are made of, loaded once at
// start-up from the bundle's "Images" folder and kept for the life of the program.

#include "platform/image/Image.h"
#include "platform/pascal/PascalString.h"

#include <cassert>
#include <cstdint>

// An array indexed First..Last, as the tables are numbered.
template <typename T, int First, int Last> struct IndexedArray {
    static_assert(First <= Last);
    static constexpr int kFirst = First;
    static constexpr int kLast = Last;

    T items[Last - First + 1] = {};

    static constexpr bool contains(int i) { return i >= First && i <= Last; }
    constexpr T& operator[](int i)
    {
        assert(contains(i));
        return items[i - First];
    }
    constexpr const T& operator[](int i) const
    {
        assert(contains(i));
        return items[i - First];
    }
};

// Slots of a button set.
enum ButtonImageSlot : int {
    kButtonSeperator = 1,
    kButtonPopupArrows,
    kButtonActiveContent,
    kButtonActiveLeft,
    kButtonActiveRight,
    kButtonPressedContent,
    kButtonPressedLeft,
    kButtonPressedRight,
    kButtonSelectedContent,
    kButtonSelectedLeft,
    kButtonSelectedRight,
};

// Slots of a tab set; 14, 15, 16 and 19 are never loaded.
enum TabImageSlot : int {
    kTabBackground = 1,
    kTabLeftActive,
    kTabLeftInactive,
    kTabLeftPressed,
    kTabRightActive,
    kTabRightInactive,
    kTabRightPressed,
    kTabCenterActive,
    kTabCenterInactive,
    kTabCenterPressed,
    kTabCloseboxActive,
    kTabCloseboxInactive,
    kTabCloseboxPressed,
    kTabCloseboxActivePressed = 17,
    kTabCloseboxInactivePressed = 18,
};

using ButtonIconSet = IndexedArray<CGImageRef, 1, 11>;
using TabImageSet = IndexedArray<CGImageRef, 1, 19>;

// Sets 1..4 are "Bevel Corner", "Round Corner", "Silver" and "Toolbar"; set 5 stays empty.
extern IndexedArray<ButtonIconSet, 1, 5> ButtonIcons;
extern IndexedArray<TabImageSet, 1, 4> TabImages;
extern const IndexedArray<Str63, 1, 4> kToolbarStyleNames;

// Loads both tables, unless slot 3 of button set 1 shows they are loaded already.
void HICustomButtonLoadImages();

// Loads button set `index` (1..5) from "Images/Custom Buttons/" + folder. Any other index
// is ignored.
void LoadClassFolder(std::int16_t index, const Str63& folder);

// Loads the four tab sets from "Images/Tab Images/" + kToolbarStyleNames[i].
void LoadTabImages();

// The module's initialisation, for the start-up routine.
void HICustomButtonsInitialization();

// Releases every image in the tables and empties them, so that each test starts afresh.
void HICustomButtonsResetForTesting();
