/*
 * Allocates zeroed pixel buffers and manages image lifetime by an atomic count that starts at one.
 * The last release deletes the image, whose destructor frees the pixels; RetainedImage hands its
 * single reference on through leak and reset.
 */
#include "platform/image/Image.h"

#include <cassert>
#include <cstdlib>
#include <new>

Image* Image::create(std::uint32_t width, std::uint32_t height)
{
    // Widening before multiplying keeps 65536 x 65536 from wrapping to 0 in 32 bits.
    if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxPixels)
        return nullptr;
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(std::size_t(width) * height, kBytesPerPixel));
    if (!pixels)
        return nullptr;
    auto* image = new (std::nothrow) Image(width, height, pixels);
    if (!image)
        std::free(pixels);
    return image;
}

Image::Image(std::uint32_t width, std::uint32_t height, std::uint8_t* pixels)
    : m_width(width)
    , m_height(height)
    , m_pixels(pixels)
{
}

Image::~Image()
{
    std::free(m_pixels);
}

void Image::retain()
{
    [[maybe_unused]] auto before = m_retain_count.fetch_add(1, std::memory_order_relaxed);
    assert(before != 0 && "retain of a freed image");
    assert(before != UINT32_MAX && "image retain count overflow");
}

void Image::release()
{
    // Acquire-release ordering makes other owners' earlier writes visible to the thread that
    // deletes.
    auto before = m_retain_count.fetch_sub(1, std::memory_order_acq_rel);
    assert(before != 0 && "release of a freed image");
    if (before == 1)
        delete this;
}

RetainedImage& RetainedImage::operator=(RetainedImage&& other) noexcept
{
    if (this != &other)
        reset(other.leak());
    return *this;
}

Image* RetainedImage::leak()
{
    Image* image = m_image;
    m_image = nullptr;
    return image;
}

void RetainedImage::reset(Image* adopted)
{
    // The adopted pointer must bring its own reference, even if it is the image already held.
    Image* old = m_image;
    m_image = adopted;
    if (old)
        old->release();
}
