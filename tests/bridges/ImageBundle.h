#pragma once
// A throw-away application bundle holding generated PNG files, made the main bundle for
// as long as it lives.

#include "platform/files/Bundle.h"
#include "platform/image/Png.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ImageBundle {
public:
    ImageBundle()
    {
        char pattern[] = "/tmp/kiln-images-XXXXXX";
        if (::mkdtemp(pattern))
            m_top = pattern;
        EXPECT_FALSE(m_top.empty());
        m_resources = m_top + "/Test.app/Contents/Resources";
        std::filesystem::create_directories(m_resources);
        files::SetMainBundlePathForTesting(m_top + "/Test.app");
    }
    ~ImageBundle()
    {
        files::SetMainBundlePathForTesting({});
        std::error_code ignored;
        std::filesystem::remove_all(m_top, ignored);
    }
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
        std::filesystem::path p = std::filesystem::path(m_resources) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    void mkdir(const std::string& relative) const
    {
        std::filesystem::create_directories(std::filesystem::path(m_resources) / relative);
    }

private:
    std::string m_top;
    std::string m_resources;
};
