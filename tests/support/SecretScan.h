#pragma once
// Looking for copies of a secret in this process's own memory, as a core dump or a reader
// of /proc/<pid>/mem would find them: every private writable mapping (heap, stacks,
// anonymous memory) is read through /proc/self/mem, which also sees freed blocks. The scan
// knows the secret only masked (each byte XOR kSecretMask), so it adds no clear copy of its
// own, and neither does the test's source: the clear text exists only at compile time.

#include "base/SecretString.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

inline constexpr unsigned char kSecretMask = 0x5A;

// A text kept masked in the program; `clear` is only read by the compiler.
template <std::size_t N> struct MaskedText {
    std::array<unsigned char, N - 1> bytes {};
    consteval MaskedText(const char (&clear)[N])
    {
        for (std::size_t i = 0; i + 1 < N; ++i)
            bytes[i] = static_cast<unsigned char>(clear[i]) ^ kSecretMask;
    }
    static constexpr std::size_t size() { return N - 1; }
};

// The clear text, made byte by byte into the one owner that wipes it: unmasked in wider
// registers, the bytes could be spilled to the stack.
template <std::size_t N> SecretString Unmasked(const MaskedText<N>& masked)
{
    SecretString clear;
    for (std::size_t i = 0; i < N - 1; ++i) {
        volatile unsigned char b = masked.bytes[i];
        clear.append(static_cast<char>(b ^ kSecretMask));
    }
    return clear;
}

// Looks for bytes `from` to `to` (the end, unless given) of a masked text. The scan takes no memory from the
// heap, where it could land on a freed copy and hide it: what it needs is made up front or mapped.
class SecretScan {
public:
    template <std::size_t N> SecretScan(const MaskedText<N>& masked, std::size_t from, std::size_t to = N - 1)
    {
        for (std::size_t i = from; i < to && i < N - 1; ++i) {
            m_utf8.push_back(masked.bytes[i]);
            // For an ASCII text: the UTF-16 units a string object holds.
            m_utf16.push_back(masked.bytes[i]);
            m_utf16.push_back(kSecretMask);
        }
    }

    // Copies as UTF-8 and as UTF-16 in this process's private writable memory; -1 when
    // the memory cannot be read. Mappings larger than 512 MiB (a sanitizer's shadow) are
    // passed over.
    int count() const
    {
        washDeadStack();
        return countOf({ &m_utf8, &m_utf16 });
    }
    int countUtf8() const
    {
        washDeadStack();
        return countOf({ &m_utf8 });
    }

private:
    // The stack below the caller holds nothing any code keeps, but it can hold bytes that
    // passed through the vector registers (a memcpy's): the dynamic linker saves those
    // registers there when it binds a function at its first call, as the kernel does for a
    // signal. Those are zeroed first, so a count is of copies the code made.
    [[gnu::noinline]] static void washDeadStack()
    {
        unsigned char dead[256 * 1024];
        WipeBytes(dead, sizeof dead);
    }

    using Needles = std::initializer_list<const std::vector<unsigned char>*>;

    static int countOf(Needles needles)
    {
        constexpr std::size_t kChunk = std::size_t(4) << 20;
        constexpr std::size_t kMapsBytes = std::size_t(8) << 20;
        constexpr std::size_t kRangesBytes = std::size_t(1) << 20;
        constexpr std::size_t kLargest = std::size_t(512) << 20;
        struct Range {
            std::uintptr_t start, end;
        };
        constexpr std::size_t kMaxRanges = kRangesBytes / sizeof(Range);
        const std::size_t total = kChunk + kMapsBytes + kRangesBytes;
        void* mapped = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return -1;
        auto* buffer = static_cast<unsigned char*>(mapped);
        auto* maps = reinterpret_cast<char*>(buffer + kChunk);
        auto* ranges = reinterpret_cast<Range*>(buffer + kChunk + kMapsBytes);
        const auto own = Range { reinterpret_cast<std::uintptr_t>(mapped),
            reinterpret_cast<std::uintptr_t>(mapped) + total };
        int found = -1;
        std::size_t mapsLength = 0, count = 0;
        int mapsFd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        int memFd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mapsFd >= 0 && memFd >= 0) {
            for (ssize_t n; mapsLength + 1 < kMapsBytes
                 && (n = ::read(mapsFd, maps + mapsLength, kMapsBytes - 1 - mapsLength)) > 0;)
                mapsLength += std::size_t(n);
            maps[mapsLength] = '\0';
            for (char* line = maps; *line && count + 2 < kMaxRanges;) {
                char* next = std::strchr(line, '\n');
                if (next)
                    *next = '\0';
                unsigned long start = 0, end = 0;
                char perms[8] = {};
                if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && perms[0] == 'r'
                    && perms[1] == 'w' && perms[3] == 'p' && end - start <= kLargest) {
                    if (end <= own.start || start >= own.end) {
                        ranges[count++] = { start, end };
                    } else {
                        // This scan's own mapping, perhaps merged with its neighbours.
                        if (start < own.start)
                            ranges[count++] = { start, own.start };
                        if (end > own.end)
                            ranges[count++] = { own.end, end };
                    }
                }
                line = next ? next + 1 : line + std::strlen(line);
            }
            std::size_t longest = 0;
            for (const auto* needle : needles)
                longest = std::max(longest, needle->size());
            found = 0;
            for (std::size_t r = 0; r < count && longest; ++r)
                found += countIn(memFd, ranges[r], needles, longest, buffer, kChunk);
        }
        if (mapsFd >= 0)
            ::close(mapsFd);
        if (memFd >= 0)
            ::close(memFd);
        ::munmap(mapped, total);
        return found;
    }

    template <typename Range>
    static int countIn(int memFd, Range range, Needles needles, std::size_t longest, unsigned char* buffer,
        std::size_t chunk)
    {
        int found = 0;
        for (std::uintptr_t at = range.start; at < range.end;) {
            std::size_t want = std::min<std::size_t>(chunk, range.end - at);
            ssize_t got = ::pread(memFd, buffer, want, off_t(at));
            if (got <= 0)
                break;
            std::size_t have = std::size_t(got);
            const bool last = have < want || at + have >= range.end;
            // The next read starts again the longest needle's length less one before the end,
            // so a copy across two reads is seen; one that starts there is counted next time.
            const std::size_t advance = !last && have > longest ? have - (longest - 1) : have;
            for (const auto* needle : needles) {
                const std::size_t n = needle->size();
                const unsigned char first = (*needle)[0] ^ kSecretMask;
                for (std::size_t i = 0; n && i + n <= have;) {
                    auto* hit = static_cast<unsigned char*>(std::memchr(buffer + i, first, have - n + 1 - i));
                    if (!hit)
                        break;
                    i = std::size_t(hit - buffer);
                    std::size_t k = 1;
                    while (k < n && (buffer[i + k] ^ kSecretMask) == (*needle)[k])
                        ++k;
                    found += k == n && i < advance;
                    ++i;
                }
            }
            WipeBytes(buffer, have);
            at += advance;
            if (last)
                break;
        }
        return found;
    }

    std::vector<unsigned char> m_utf8;
    std::vector<unsigned char> m_utf16;
};
