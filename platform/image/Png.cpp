#include "platform/image/Png.h"

#include <spng.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

// The largest file decode_png_file reads: the biggest image allowed, stored uncompressed
// at 16 bits per channel, with room for chunk overhead.
constexpr std::size_t kMaxFileSize = std::size_t(Image::kMaxPixels) * 8 + (std::size_t(1) << 20);

// Ancillary chunks spng keeps (text, ICC profiles, compressed or not) are held to this.
constexpr std::size_t kMaxChunkCache = std::size_t(8) << 20;

// DEFLATE cannot expand data by more than about 1032 to 1.
constexpr std::uint64_t kMaxInflateRatio = 1032;

struct SpngDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngDeleter>;

std::uint32_t read_be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Sum of the IDAT payload the data actually carries. A header may claim any size; the
// compressed stream it comes with bounds what can really be decoded, so a tiny file with a
// huge header is refused before the pixel buffer is allocated.
std::uint64_t idat_bytes_present(std::span<const std::uint8_t> data)
{
    std::uint64_t total = 0;
    std::size_t at = sizeof kSignature;
    while (data.size() - at >= 8) {
        std::uint32_t length = read_be32(&data[at]);
        bool idat = std::memcmp(&data[at + 4], "IDAT", 4) == 0;
        bool iend = std::memcmp(&data[at + 4], "IEND", 4) == 0;
        at += 8;
        std::size_t available = data.size() - at;
        if (idat)
            total += std::min<std::uint64_t>(length, available);
        if (iend || length >= available)
            break;
        at += length;
        at += std::min<std::size_t>(4, data.size() - at); // CRC
    }
    return total;
}

unsigned channels_of(std::uint8_t colour_type)
{
    switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_INDEXED:
        return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return 4;
    }
    return 0;
}

} // namespace

Image* decode_png(std::span<const std::uint8_t> data)
{
    if (data.size() < sizeof kSignature || std::memcmp(data.data(), kSignature, sizeof kSignature) != 0)
        return nullptr;

    SpngContext ctx(spng_ctx_new(0));
    if (!ctx)
        return nullptr;
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_chunk_limits(ctx.get(), kMaxFileSize, kMaxChunkCache);
    spng_set_image_limits(ctx.get(), std::uint32_t(Image::kMaxPixels), std::uint32_t(Image::kMaxPixels));
    if (spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0)
        return nullptr;

    spng_ihdr ihdr {};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
        return nullptr;
    std::uint64_t pixels = std::uint64_t(ihdr.width) * ihdr.height;
    if (pixels == 0 || pixels > Image::kMaxPixels)
        return nullptr;
    std::uint64_t packed_bits = std::uint64_t(ihdr.width) * channels_of(ihdr.color_type) * ihdr.bit_depth;
    std::uint64_t packed_bytes = (packed_bits + 7) / 8 * ihdr.height;
    if (packed_bytes > idat_bytes_present(data) * kMaxInflateRatio + 1024)
        return nullptr;

    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
        return nullptr;
    RetainedImage image(Image::create(ihdr.width, ihdr.height));
    if (!image || size != image->pixels().size())
        return nullptr;
    if (spng_decode_image(ctx.get(), image->pixels().data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        return nullptr;
    return image.leak();
}

Image* decode_png_file(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is refused below.
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer { fd };

    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0
        || std::uint64_t(st.st_size) > kMaxFileSize)
        return nullptr;

    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(std::size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The file may shrink while it is read: decode only what arrived.
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return decode_png(std::span(bytes.data(), got));
}

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image)
{
    SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        return std::nullopt;
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);

    spng_ihdr ihdr {};
    ihdr.width = image.width();
    ihdr.height = image.height();
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(ctx.get(), &ihdr) != 0)
        return std::nullopt;
    auto pixels = image.pixels();
    // spng takes a non-const pointer but only reads the image.
    if (spng_encode_image(ctx.get(), const_cast<std::uint8_t*>(pixels.data()), pixels.size(), SPNG_FMT_PNG,
            SPNG_ENCODE_FINALIZE)
        != 0)
        return std::nullopt;

    std::size_t length = 0;
    int error = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(
        static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &length, &error)), &std::free);
    if (!buffer || error != 0)
        return std::nullopt;
    try {
        return std::vector<std::uint8_t>(buffer.get(), buffer.get() + length);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
