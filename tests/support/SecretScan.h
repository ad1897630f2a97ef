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
#include <cstdio>
#include <cstring>
#include <fstream>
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

// The clear text, made byte by byte into the one owner that wipes it.
template <std::size_t N> SecretString Unmasked(const MaskedText<N>& masked)
{
    SecretString clear;
    for (unsigned char b : masked.bytes)
        clear.append(static_cast<char>(b ^ kSecretMask));
    return clear;
}

// Looks for bytes `from`... of a masked text. The scan takes no memory from the heap, where
// it could land on a freed copy and hide it: what it needs is made up front or mapped.
class SecretScan {
public:
    template <std::size_t N> SecretScan(const MaskedText<N>& masked, std::size_t from)
    {
        for (std::size_t i = from; i < N - 1; ++i) {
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
        int utf8 = countOf(m_utf8), utf16 = countOf(m_utf16);
        return utf8 < 0 || utf16 < 0 ? -1 : utf8 + utf16;
    }
    int countUtf8() const { return countOf(m_utf8); }

private:
    static int countOf(const std::vector<unsigned char>& masked)
    {
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        constexpr std::size_t kMapsBytes = std::size_t(8) << 20;
        constexpr std::size_t kLargest = std::size_t(512) << 20;
        struct Range {
            std::uintptr_t start, end;
        };
        constexpr std::size_t kMaxRanges = kChunk / sizeof(Range);
        const std::size_t total = kChunk + kMapsBytes + kChunk;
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
            found = 0;
            for (std::size_t r = 0; r < count; ++r)
                found += countIn(memFd, ranges[r].start, ranges[r].end, masked, buffer, kChunk);
        }
        if (mapsFd >= 0)
            ::close(mapsFd);
        if (memFd >= 0)
            ::close(memFd);
        ::munmap(mapped, total);
        return found;
    }

    static int countIn(int memFd, std::uintptr_t start, std::uintptr_t end,
        const std::vector<unsigned char>& masked, unsigned char* buffer, std::size_t chunk)
    {
        const std::size_t n = masked.size();
        int found = 0;
        for (std::uintptr_t at = start; n && at < end;) {
            std::size_t want = std::min<std::size_t>(chunk, end - at);
            ssize_t got = ::pread(memFd, buffer, want, off_t(at));
            if (got <= 0)
                break;
            std::size_t have = std::size_t(got);
            for (std::size_t i = 0; i + n <= have; ++i) {
                if ((buffer[i] ^ kSecretMask) != masked[0])
                    continue;
                std::size_t k = 1;
                while (k < n && (buffer[i + k] ^ kSecretMask) == masked[k])
                    ++k;
                found += k == n;
            }
            WipeBytes(buffer, have);
            // Overlapping by the needle's length less one, so a copy across two chunks counts.
            at += have > n ? have - (n - 1) : have;
            if (have < want)
                break;
        }
        return found;
    }

    std::vector<unsigned char> m_utf8;
    std::vector<unsigned char> m_utf16;
};
