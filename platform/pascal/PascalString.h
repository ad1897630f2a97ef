#pragma once
// Length-prefixed byte strings of bounded capacity: one length byte, then the bytes.
// These are the framework's ordinary string values (Str255, Str63, Str31). They are
// plain values: copying copies the bytes, and nothing here allocates.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

template <std::size_t Capacity> struct PascalString {
    static_assert(Capacity >= 1 && Capacity <= 255);
    static constexpr std::size_t kCapacity = Capacity;

    // bytes[0] is the length; bytes[1..length] are the text. The rest is kept zero so
    // that two equal strings are equal byte for byte.
    unsigned char bytes[Capacity + 1] = {};

    constexpr PascalString() = default;

    // Takes at most Capacity bytes of the text; the rest is cut.
    PascalString(std::string_view text) { assign(text); }
    PascalString(const char* text) { assign(text ? std::string_view(text) : std::string_view()); }

    // Converting between capacities cuts to the smaller one (a Str255 passed as a Str63).
    template <std::size_t Other> explicit PascalString(const PascalString<Other>& other)
    {
        assign(other.view());
    }

    void assign(std::string_view text)
    {
        std::size_t n = std::min(text.size(), Capacity);
        std::memset(bytes, 0, sizeof bytes);
        bytes[0] = static_cast<unsigned char>(n);
        if (n)
            std::memcpy(bytes + 1, text.data(), n);
    }

    std::size_t length() const { return bytes[0]; }
    bool empty() const { return bytes[0] == 0; }
    const char* data() const { return reinterpret_cast<const char*>(bytes + 1); }
    std::string_view view() const { return { data(), length() }; }
    std::string str() const { return std::string(view()); }

    // Sets the length byte; the caller has written the bytes. Bytes past the new
    // length are cleared so equality stays bytewise.
    void set_length(std::size_t n)
    {
        n = std::min(n, Capacity);
        if (n < length())
            std::memset(bytes + 1 + n, 0, length() - n);
        bytes[0] = static_cast<unsigned char>(n);
    }

    friend bool operator==(const PascalString& a, const PascalString& b) { return a.view() == b.view(); }
    friend bool operator==(const PascalString& a, std::string_view b) { return a.view() == b; }
};

using Str255 = PascalString<255>;
using Str63 = PascalString<63>;
using Str31 = PascalString<31>;
