/*
 * Tests decode_png, encode_png and decode_png_file, mostly on PNG data assembled in memory. A
 * PngSpec describes an image by its header fields and a function giving the samples of a pixel,
 * and buildPng turns it into bytes through packRow, zlibCompress and chunk. In the decoding table
 * the expected colours come from the same pixel function or formula as the file. Other tests
 * damage, shorten or oversize such data and look for a null image, or send pixels through the
 * encoder and back.
 */
#include "platform/image/Png.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint16_t, 4>; // the samples of one pixel, in file order
using Rgba = std::array<std::uint8_t, 4>;

enum Colour : std::uint8_t { kGray = 0, kRgb = 2, kIndexed = 3, kGrayAlpha = 4, kRgba = 6 };

unsigned channels(std::uint8_t colour)
{
    switch (colour) {
    case kRgb:
        return 3;
    case kGrayAlpha:
        return 2;
    case kRgba:
        return 4;
    default:
        return 1;
    }
}

void put32(Bytes& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

// Appends length, type, data and CRC. The length counts the data alone while the CRC covers type
// and data, so start is taken after the length has been written.
void chunk(Bytes& out, const char* type, const Bytes& data)
{
    put32(out, std::uint32_t(data.size()));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// compressBound gives the worst-case size for the buffer. compress2 then stores the real size, and
// the unused tail has to be cut off or it would end up in the IDAT chunk.
Bytes zlibCompress(const Bytes& raw)
{
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// A PNG written without the library under test: samples packed by hand, filter 0, and
// Adam7 passes laid out here when asked for, so the decoder is checked against an
// independent writer.
struct PngSpec {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 8, colour = kRgba;
    bool interlaced = false;
    std::function<Pixel(std::uint32_t x, std::uint32_t y)> pixel;
    Bytes plte, trns;
};

// Appends one scanline: a filter byte of 0, then the samples of the columns in xs, which need not
// be adjacent. Samples below 8 bits are packed from the high end and must fit their depth. For
// 2-bit gray, samples 1, 0, 3, 2, 1 give 0x4E for the first four and 0x40 for the last.
void packRow(Bytes& raw, const PngSpec& s, const std::vector<std::uint32_t>& xs, std::uint32_t y)
{
    raw.push_back(0);
    unsigned bits = 0, acc = 0;
    for (auto x : xs) {
        Pixel p = s.pixel(x, y);
        for (unsigned c = 0; c < channels(s.colour); ++c) {
            if (s.depth == 16) {
                raw.push_back(std::uint8_t(p[c] >> 8));
                raw.push_back(std::uint8_t(p[c]));
            } else if (s.depth == 8) {
                raw.push_back(std::uint8_t(p[c]));
            } else {
                acc = acc << s.depth | p[c];
                bits += s.depth;
                if (bits == 8) {
                    raw.push_back(std::uint8_t(acc));
                    bits = acc = 0;
                }
            }
        }
    }
    // The next scanline must start on a byte boundary, so a partial byte is padded with zero bits
    // on the right.
    if (bits)
        raw.push_back(std::uint8_t(acc << (8 - bits)));
}

Bytes buildPng(const PngSpec& s)
{
    Bytes raw;
    auto emit = [&](std::uint32_t y0, std::uint32_t x0, std::uint32_t dy, std::uint32_t dx) {
        for (std::uint32_t y = y0; y < s.height; y += dy) {
            std::vector<std::uint32_t> xs;
            for (std::uint32_t x = x0; x < s.width; x += dx)
                xs.push_back(x);
            // A pass without columns adds no scanline, not even a filter byte. An image four
            // pixels wide has none in the second pass, which starts at column 4.
            if (!xs.empty())
                packRow(raw, s, xs, y);
        }
    };
    if (s.interlaced) {
        // Each row holds first y, first x, y step and x step, the order emit takes them in. In a 5
        // x 5 image the third pass, { 4, 0, 8, 4 }, takes row 4 at columns 0 and 4.
        static constexpr std::uint32_t kPasses[7][4] = { { 0, 0, 8, 8 }, { 0, 4, 8, 8 }, { 4, 0, 8, 4 },
            { 0, 2, 4, 4 }, { 2, 0, 4, 2 }, { 0, 1, 2, 2 }, { 1, 0, 2, 1 } };
        for (auto& p : kPasses)
            emit(p[0], p[1], p[2], p[3]);
    } else {
        emit(0, 0, 1, 1);
    }

    Bytes png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    Bytes ihdr;
    put32(ihdr, s.width);
    put32(ihdr, s.height);
    ihdr.insert(ihdr.end(), { s.depth, s.colour, 0, 0, std::uint8_t(s.interlaced ? 1 : 0) });
    chunk(png, "IHDR", ihdr);
    if (!s.plte.empty())
        chunk(png, "PLTE", s.plte);
    // PNG requires tRNS after PLTE and before IDAT.
    if (!s.trns.empty())
        chunk(png, "tRNS", s.trns);
    chunk(png, "IDAT", zlibCompress(raw));
    chunk(png, "IEND", {});
    return png;
}

Rgba pixelAt(const Image& image, std::uint32_t x, std::uint32_t y)
{
    auto p = image.pixels().subspan(y * image.bytes_per_row() + x * 4, 4);
    return { p[0], p[1], p[2], p[3] };
}

struct DecodeCase {
    const char* name;
    PngSpec spec;
    std::function<Rgba(std::uint32_t x, std::uint32_t y)> expected;
};

// Pixel patterns chosen so every sample value in range shows up somewhere.
std::uint16_t pattern(std::uint32_t x, std::uint32_t y, unsigned c, std::uint32_t max)
{
    // Different factors for x, y and c let swapped axes or channels show up. With max 255, x 1, y
    // 1 and channel 1 give 7 + 13 + 5 = 25.
    return std::uint16_t((x * 7 + y * 13 + c * 5) % (max + 1));
}

// Widens or narrows a sample to 8 bits so that the largest value becomes 255, as in 3 * 85 and 15
// * 17. A 16-bit sample keeps its high byte.
std::uint8_t scale(std::uint16_t v, std::uint8_t depth)
{
    switch (depth) {
    case 1:
        return v ? 255 : 0;
    case 2:
        return std::uint8_t(v * 85);
    case 4:
        return std::uint8_t(v * 17);
    case 16:
        return std::uint8_t(v >> 8);
    default:
        return std::uint8_t(v);
    }
}

PngSpec plain(std::uint8_t colour, std::uint8_t depth, bool interlaced = false)
{
    PngSpec s;
    s.width = 5;
    s.height = 5;
    s.colour = colour;
    s.depth = depth;
    s.interlaced = interlaced;
    // 16-bit samples are multiples of 257, which every 16-to-8 reduction maps alike.
    std::uint32_t max = depth == 16 ? 255 : (1u << depth) - 1;
    // Multiplying by 257 repeats the byte in both halves: 25 becomes 0x1919, whose high byte is 25
    // again.
    std::uint32_t mul = depth == 16 ? 257 : 1;
    s.pixel = [=](std::uint32_t x, std::uint32_t y) {
        Pixel p {};
        for (unsigned c = 0; c < 4; ++c)
            p[c] = std::uint16_t(pattern(x, y, c, max) * mul);
        return p;
    };
    return s;
}

// Pairs a spec with the RGBA it must decode to: gray is copied to three channels, and alpha is 255
// where the colour type has none. The lambda holds its own copies, because s is gone once the
// function returns.
DecodeCase expectPlain(const char* name, PngSpec s)
{
    auto pixel = s.pixel;
    auto colour = s.colour;
    auto depth = s.depth;
    return { name, s, [=](std::uint32_t x, std::uint32_t y) {
                Pixel p = pixel(x, y);
                auto v = [&](unsigned c) { return scale(p[c], depth); };
                switch (colour) {
                case kGray:
                    return Rgba { v(0), v(0), v(0), 255 };
                case kGrayAlpha:
                    return Rgba { v(0), v(0), v(0), v(1) };
                case kRgb:
                    return Rgba { v(0), v(1), v(2), 255 };
                default:
                    return Rgba { v(0), v(1), v(2), v(3) };
                }
            } };
}

std::vector<DecodeCase> decodeCases()
{
    std::vector<DecodeCase> cases = {
        expectPlain("gray 1", plain(kGray, 1)),
        expectPlain("gray 2", plain(kGray, 2)),
        expectPlain("gray 4", plain(kGray, 4)),
        expectPlain("gray 8", plain(kGray, 8)),
        expectPlain("gray 16", plain(kGray, 16)),
        expectPlain("gray+alpha 8", plain(kGrayAlpha, 8)),
        expectPlain("gray+alpha 16", plain(kGrayAlpha, 16)),
        expectPlain("rgb 8", plain(kRgb, 8)),
        expectPlain("rgb 16", plain(kRgb, 16)),
        expectPlain("rgba 8", plain(kRgba, 8)),
        expectPlain("rgba 16", plain(kRgba, 16)),
        expectPlain("interlaced gray 1", plain(kGray, 1, true)),
        expectPlain("interlaced rgba 8", plain(kRgba, 8, true)),
        expectPlain("interlaced rgb 16", plain(kRgb, 16, true)),
    };

    // Palette of four colours, the last two partly and fully transparent; entries past
    // the tRNS list are opaque.
    PngSpec indexed = plain(kIndexed, 2);
    // Entry i is (10 + 30i, 20 + 30i, 30 + 30i), so the expectation can compute colours instead of
    // looking them up. tRNS lists one alpha per entry from 0 on, so only index 2 is translucent
    // and index 3 lies past the list.
    indexed.plte = { 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120 };
    indexed.trns = { 255, 255, 128 };
    cases.push_back(
        { "indexed 2 with tRNS", indexed, [pixel = indexed.pixel](std::uint32_t x, std::uint32_t y) {
             auto i = pixel(x, y)[0];
             std::uint8_t alpha = i == 2 ? 128 : 255;
             return Rgba { std::uint8_t(10 + 30 * i), std::uint8_t(20 + 30 * i), std::uint8_t(30 + 30 * i),
                 alpha };
         } });

    // A colour key: exactly the matching samples become transparent.
    PngSpec keyed = plain(kRgb, 8);
    keyed.pixel = [](std::uint32_t x, std::uint32_t y) {
        return (x + y) % 2 ? Pixel { 1, 2, 3 } : Pixel { 1, 2, 4 };
    };
    // The key takes two bytes per sample even at depth 8. The two pixel colours differ in blue
    // alone, so a decoder that compared only red and green would clear both.
    keyed.trns = { 0, 1, 0, 2, 0, 3 };
    cases.push_back({ "rgb 8 with colour key", keyed, [](std::uint32_t x, std::uint32_t y) {
                         return (x + y) % 2 ? Rgba { 1, 2, 3, 0 } : Rgba { 1, 2, 4, 255 };
                     } });

    PngSpec gray_key = plain(kGray, 4);
    // The key is compared with the raw sample, before scaling: 9 turns transparent though its gray
    // becomes 153. It occurs at x 4, y 1, where (28 + 13) % 16 is 9.
    gray_key.trns = { 0, 9 };
    cases.push_back(
        { "gray 4 with colour key", gray_key, [pixel = gray_key.pixel](std::uint32_t x, std::uint32_t y) {
             auto g = pixel(x, y)[0];
             std::uint8_t v = std::uint8_t(g * 17);
             return Rgba { v, v, v, std::uint8_t(g == 9 ? 0 : 255) };
         } });
    return cases;
}

} // namespace

TEST(Png, DecodesEveryColourTypeAndDepthToRgba8)
{
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        Bytes png = buildPng(c.spec);
        RetainedImage image(decode_png(png));
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width(), c.spec.width);
        ASSERT_EQ(image->height(), c.spec.height);
        for (std::uint32_t y = 0; y < c.spec.height; ++y)
            for (std::uint32_t x = 0; x < c.spec.width; ++x)
                ASSERT_EQ(pixelAt(*image, x, y), c.expected(x, y)) << "at " << x << "," << y;
    }
}

TEST(Png, EncodeDecodeRoundTripKeepsStraightAlpha)
{
    for (auto [w, h] : { std::pair { 1u, 1u }, { 7u, 3u }, { 300u, 200u } }) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        RetainedImage original(Image::create(w, h));
        ASSERT_TRUE(original);
        auto px = original->pixels();
        // Colour bytes are set without regard to alpha, so some are larger than their alpha;
        // premultiplying on the way would change them.
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = std::uint8_t(i * 31 + i / 7);
        px[3] = 0; // a fully transparent pixel keeps its colour bytes

        auto png = encode_png(*original);
        ASSERT_TRUE(png);
        ASSERT_GE(png->size(), 8u);
        EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
        RetainedImage decoded(decode_png(*png));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), w);
        EXPECT_EQ(decoded->height(), h);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), decoded->pixels().begin(), decoded->pixels().end()));
    }
}

TEST(Png, MalformedDataGivesNull)
{
    Bytes good = buildPng(plain(kRgba, 8));
    ASSERT_TRUE(RetainedImage(decode_png(good)));
    // Finds where the IDAT type starts. The search begins past the 8-byte signature, so 0 can't be
    // a real hit and stands for not found.
    const std::size_t idat_type = [&] {
        for (std::size_t i = 8; i + 4 <= good.size(); ++i)
            if (std::memcmp(&good[i], "IDAT", 4) == 0)
                return i;
        return std::size_t(0);
    }();
    ASSERT_NE(idat_type, 0u);

    // Builds a file whose chunks and CRCs are valid, so a refusal comes from the header values or
    // the stream, not from a checksum.
    auto with_header
        = [](std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour, const Bytes& idat) {
              Bytes png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
              Bytes ihdr;
              put32(ihdr, w);
              put32(ihdr, h);
              ihdr.insert(ihdr.end(), { depth, colour, 0, 0, 0 });
              chunk(png, "IHDR", ihdr);
              chunk(png, "IDAT", idat);
              chunk(png, "IEND", {});
              return png;
          };
    // A valid stream of 64 bytes. That is enough for the 4 x 4 indexed case, which needs 4 * (1 +
    // 4) = 20, so its missing palette is what fails; the 4096 x 4096 case needs over 67 million.
    Bytes tiny_stream = zlibCompress(Bytes(64, 0));

    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes bad_signature = good;
    bad_signature[1] = 'Q';
    Bytes bad_crc = good;
    bad_crc[idat_type + 6] ^= 0xff; // inside the IDAT payload, so its CRC no longer matches
    Bytes garbage_idat = with_header(5, 5, 8, kRgba, Bytes(40, 0xab));
    std::vector<Case> cases = {
        { "empty", {} },
        { "signature only", Bytes(good.begin(), good.begin() + 8) },
        { "bad signature", bad_signature },
        { "cut inside IHDR", Bytes(good.begin(), good.begin() + 20) },
        { "cut inside IDAT", Bytes(good.begin(), good.begin() + idat_type + 10) },
        { "IDAT CRC wrong", bad_crc },
        { "IDAT not zlib", garbage_idat },
        { "zero width", with_header(0, 5, 8, kRgba, tiny_stream) },
        { "depth 4 with rgb", with_header(5, 5, 4, kRgb, tiny_stream) },
        { "indexed without PLTE", with_header(4, 4, 8, kIndexed, tiny_stream) },
        { "huge header, tiny stream", with_header(4096, 4096, 8, kRgba, tiny_stream) },
        { "width 2^31-1", with_header(0x7fffffff, 1, 8, kGray, tiny_stream) },
        { "width 2^32-1", with_header(0xffffffff, 0xffffffff, 16, kRgba, tiny_stream) },
        { "not a PNG", Bytes { 'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_png(c.data), nullptr);
    }
}

TEST(Png, EveryTruncationFailsOrDecodesTheWholeImage)
{
    Bytes good = buildPng(plain(kRgb, 16, true));
    RetainedImage full(decode_png(good));
    ASSERT_TRUE(full);
    // Once the whole compressed stream is there the pixels are complete; a missing CRC or
    // IEND after it may be forgiven, but nothing cut earlier may pass.
    std::size_t stream_end = good.size() - 12 - 4;
    // The 16 bytes left out of stream_end are the 12-byte IEND chunk and the CRC of IDAT. A longer
    // prefix may decode or fail, but if it decodes, its pixels must match.
    for (std::size_t n = 0; n < good.size(); ++n) {
        RetainedImage part(decode_png(std::span(good.data(), n)));
        if (n < stream_end) {
            EXPECT_FALSE(part) << "prefix of " << n << " bytes";
        } else if (part) {
            EXPECT_TRUE(std::equal(part->pixels().begin(), part->pixels().end(), full->pixels().begin()));
        }
    }
}

TEST(Png, ValidImageOverThePixelLimitIsRefused)
{
    // 8193 x 4096 one-bit pixels compress to a few kilobytes yet exceed the limit by one row's worth.
    PngSpec big;
    big.width = 8193;
    big.height = 4096;
    big.depth = 1;
    big.colour = kGray;
    big.pixel = [](std::uint32_t, std::uint32_t) { return Pixel {}; };
    // 8192 x 4096 is 33,554,432 pixels, and one more column adds 4096. This confirms that the
    // refusal below is really tried above the limit.
    ASSERT_GT(std::uint64_t(big.width) * big.height, Image::kMaxPixels);
    EXPECT_EQ(decode_png(buildPng(big)), nullptr);

    big.width = 8192; // exactly at the limit
    RetainedImage at_limit(decode_png(buildPng(big)));
    ASSERT_TRUE(at_limit);
    // A new Image is all zero, so alpha 255 in the last pixel shows that decoding reached the end
    // of the image.
    EXPECT_EQ(pixelAt(*at_limit, 8191, 4095), (Rgba { 0, 0, 0, 255 }));
}

// Tries one good file, then files with bad contents and paths that name no regular file. Both
// kinds of failure give the same null, so a caller can't tell them apart by the result.
TEST(PngFile, ReadsRegularFilesOnly)
{
    TempDir dir;
    auto write = [&](const std::string& name, const Bytes& bytes) {
        return dir.write(name, std::string(bytes.begin(), bytes.end()));
    };
    Bytes png = buildPng(plain(kGrayAlpha, 8));
    RetainedImage image(decode_png_file(write("ok.png", png)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 5u);

    EXPECT_EQ(decode_png_file(write("cut.png", Bytes(png.begin(), png.begin() + png.size() / 2))), nullptr);
    EXPECT_EQ(decode_png_file(write("empty.png", {})), nullptr);
    EXPECT_EQ(decode_png_file(dir.path() + "/missing.png"), nullptr);
    EXPECT_EQ(decode_png_file(dir.path()), nullptr);
    EXPECT_EQ(decode_png_file(""), nullptr);
    EXPECT_EQ(decode_png_file(std::string("ok.png\0x", 8)), nullptr);

    // A FIFO with no writer would block a plain open or read forever.
    std::string fifo = dir.path() + "/fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(decode_png_file(fifo), nullptr);
}
