/*
 * Checks which name and folder pairs LoadPNGImage turns into an image. Each test first fills an
 * ImageBundle with files, then loads from it. The pictures differ in width, so WidthOfLoaded shows
 * which file was opened as well as whether one was.
 */
#include "base/CarbonCommonImages.h"

#include "tests/support/ImageBundle.h"

namespace {

std::uint32_t WidthOfLoaded(const Str63& name, const Str63& folder)
{
    // The wrapper takes over the reference LoadPNGImage returns and drops it when the function
    // ends.
    RetainedImage image(LoadPNGImage(name, folder));
    return image ? image->width() : 0;
}

} // namespace

TEST(LoadPNGImage, FindsValidPngResourcesOnly)
{
    ImageBundle bundle;
    bundle.png("top.png", 3);
    bundle.png("Images/Tab Images/standard/background.png", 7, 2);
    bundle.write("Images/Tab Images/standard/text.png", "not a picture");
    bundle.mkdir("Images/Tab Images/standard/folder.png");
    {
        RetainedImage whole(Image::create(4, 4));
        auto bytes = encode_png(*whole);
        ASSERT_TRUE(bytes);
        // Forty bytes hold the 8-byte PNG signature, the 25-byte header chunk and 7 bytes of what
        // follows, so the size is readable but the picture is incomplete.
        bundle.write("Images/Tab Images/standard/cut.png", std::string(bytes->begin(), bytes->begin() + 40));
    }

    RetainedImage image(LoadPNGImage("background.png", "Images/Tab Images/standard"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 7u);
    EXPECT_EQ(image->height(), 2u);
    EXPECT_EQ(image->retain_count(), 1u);

    struct Case {
        const char *name, *folder;
        std::uint32_t width; // 0: no image
    };
    const Case cases[] = {
        { "top.png", "", 3 },
        { "background", "Images/Tab Images/standard", 0 }, // the name carries its extension
        { "background.png", "Images/Tab Images", 0 },
        { "background.png", "Images/Tab Images/glossy metal", 0 },
        { "text.png", "Images/Tab Images/standard", 0 },
        { "cut.png", "Images/Tab Images/standard", 0 },
        { "folder.png", "Images/Tab Images/standard", 0 },
        { "missing.png", "Images/Tab Images/standard", 0 },
        { "", "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(WidthOfLoaded(c.name, c.folder), c.width) << c.name << " in " << c.folder;
}

TEST(LoadPNGImage, LongNamesAreCutTo63Bytes)
{
    ImageBundle bundle;
    const std::string folder70 = "Images/" + std::string(63, 'f');
    const std::string name70 = std::string(66, 'n') + ".png";
    ASSERT_EQ(folder70.size(), 70u);
    ASSERT_EQ(name70.size(), 70u);
    // Both the cut and the full path exist, 63 and 70 pixels wide, so the width tells which was
    // opened. The name's cut also drops ".png", leaving 63 letters.
    bundle.png(folder70.substr(0, 63) + "/a.png", 63);
    bundle.png(folder70 + "/a.png", 70);
    bundle.png(name70.substr(0, 63), 63);
    bundle.png(name70, 70);

    EXPECT_EQ(WidthOfLoaded("a.png", Str63(folder70)), 63u);
    EXPECT_EQ(WidthOfLoaded(Str63(name70), ""), 63u);
}
