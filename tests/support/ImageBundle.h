#pragma once
// A throw-away application bundle holding generated PNG files, made the main bundle for
// as long as it lives.

#include "platform/files/Bundle.h"
#include "platform/image/Png.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

class ImageBundle {
public:
    ImageBundle()
    {
        m_dir.mkdir(kResources);
        files::SetMainBundlePathForTesting(m_dir.path() + "/Test.app");
    }
    ~ImageBundle() { files::SetMainBundlePathForTesting({}); }
    ImageBundle(const ImageBundle&) = delete;
    ImageBundle& operator=(const ImageBundle&) = delete;

    // Writes a PNG of width x height at `relative` inside Resources; the size tells the
    // tests which file an image came from.
    void png(const std::string& relative, std::uint32_t width, std::uint32_t height = 1) const
    {
        RetainedImage image(Image::create(width, height));
        ASSERT_TRUE(image);
        auto bytes = encode_png(*image);
        ASSERT_TRUE(bytes);
        write(relative, std::string(bytes->begin(), bytes->end()));
    }
    void write(const std::string& relative, const std::string& bytes) const
    {
        m_dir.write(kResources + relative, bytes);
    }
    void mkdir(const std::string& relative) const { m_dir.mkdir(kResources + relative); }

private:
    static constexpr const char* kResources = "Test.app/Contents/Resources/";
    TempDir m_dir;
};
