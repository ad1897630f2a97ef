#pragma once
// A decoded bitmap in place of the platform's CGImage: reference-counted, immutable in
// size, 8-bit RGBA pixels with straight (not premultiplied) alpha, rows packed with no
// padding, top row first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

class Image {
public:
    // Far beyond any image the program ships, small enough that a crafted size cannot
    // exhaust memory: 2^25 pixels is 128 MiB of RGBA.
    static constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 25;
    static constexpr std::uint32_t kBytesPerPixel = 4;

    // A new image of transparent black pixels with a retain count of one, or nullptr when
    // a side is 0, the pixel count is over kMaxPixels, or memory is exhausted.
    static Image* create(std::uint32_t width, std::uint32_t height);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    void retain();
    // The release that takes the count to zero frees the image.
    void release();
    std::uint32_t retain_count() const { return m_retain_count.load(std::memory_order_relaxed); }

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    std::size_t bytes_per_row() const { return std::size_t(m_width) * kBytesPerPixel; }
    std::span<std::uint8_t> pixels() { return { m_pixels, byte_count() }; }
    std::span<const std::uint8_t> pixels() const { return { m_pixels, byte_count() }; }

private:
    Image(std::uint32_t width, std::uint32_t height, std::uint8_t* pixels);
    ~Image();
    std::size_t byte_count() const { return bytes_per_row() * m_height; }

    std::atomic<std::uint32_t> m_retain_count { 1 };
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::uint8_t* m_pixels = nullptr;
};

// Owns one reference: releases it when it goes out of scope.
class RetainedImage {
public:
    RetainedImage() = default;
    // Takes over a reference the caller already owns (a fresh image from create/decode).
    explicit RetainedImage(Image* adopted)
        : m_image(adopted)
    {
    }
    RetainedImage(const RetainedImage&) = delete;
    RetainedImage& operator=(const RetainedImage&) = delete;
    RetainedImage(RetainedImage&& other) noexcept
        : m_image(other.leak())
    {
    }
    RetainedImage& operator=(RetainedImage&& other) noexcept;
    ~RetainedImage() { reset(); }

    Image* get() const { return m_image; }
    Image* operator->() const { return m_image; }
    Image& operator*() const { return *m_image; }
    explicit operator bool() const { return m_image != nullptr; }
    // Gives the reference back to the caller.
    Image* leak();
    void reset(Image* adopted = nullptr);

private:
    Image* m_image = nullptr;
};

// The platform's names, for code that reads like the original's.
using CGImageRef = Image*;
inline CGImageRef CGImageRetain(CGImageRef image)
{
    if (image)
        image->retain();
    return image;
}
inline void CGImageRelease(CGImageRef image)
{
    if (image)
        image->release();
}
inline std::size_t CGImageGetWidth(CGImageRef image)
{
    return image ? image->width() : 0;
}
inline std::size_t CGImageGetHeight(CGImageRef image)
{
    return image ? image->height() : 0;
}
