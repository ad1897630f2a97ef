/*
 * Keeps secret bytes in one heap buffer and wipes them before that memory is given up. Changes go
 * through append, which calls reserve when room runs out; reserve and the destructor both leave
 * the old buffer to clear. The size never exceeds the capacity, and one extra byte is allocated
 * for the NUL.
 */
#include "base/SecretString.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

void WipeBytes(void* bytes, std::size_t size) noexcept
{
    if (bytes && size)
        explicit_bzero(bytes, size);
}

SecretString::SecretString(std::string_view text)
{
    assign(text);
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
}

SecretString& SecretString::operator=(SecretString&& other) noexcept
{
    // Without this test, a self-move would wipe the value it should keep.
    if (this != &other) {
        clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

SecretString::~SecretString()
{
    clear();
}

SecretString SecretString::copy() const
{
    return SecretString(view());
}

void SecretString::assign(std::string_view text)
{
    // The old bytes go before the new ones come, also when the buffer is kept.
    truncate(0);
    append(text);
}

void SecretString::append(std::string_view text)
{
    if (text.empty())
        return;
    // With no buffer yet both numbers are 0, so the first bytes lead to an allocation.
    if (m_capacity - m_size < text.size()) {
        // A text of our own bytes moves with them.
        bool own = m_data && text.data() >= m_data && text.data() < m_data + m_size;
        std::size_t offset = own ? std::size_t(text.data() - m_data) : 0;
        // Doubling keeps regrowth rare: 64 bytes held plus 1 more asks for max(65, 128) = 128.
        reserve(std::max(m_size + text.size(), m_capacity * 2));
        if (own)
            text = std::string_view(m_data + offset, text.size());
    }
    std::memmove(m_data + m_size, text.data(), text.size());
    m_size += text.size();
    m_data[m_size] = '\0';
}

void SecretString::append(char c)
{
    append(std::string_view(&c, 1));
}

void SecretString::truncate(std::size_t size)
{
    if (size >= m_size)
        return;
    // The zeros also end the text: cutting 6 bytes to 4 clears bytes 4 and 5, so byte 4 is the new
    // NUL.
    WipeBytes(m_data + size, m_size - size);
    m_size = size;
}

void SecretString::clear() noexcept
{
    if (!m_data)
        return;
    // Covers the whole allocation, NUL included, not just the bytes in use.
    WipeBytes(m_data, m_capacity + 1);
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void SecretString::reserve(std::size_t capacity)
{
    // Never less than a short password needs, so typing one grows the buffer once at most.
    capacity = std::max<std::size_t>(capacity, 64);
    // Allocated before the old buffer is touched, so a failed allocation leaves the secret as it
    // was.
    char* grown = new char[capacity + 1];
    if (m_size)
        std::memcpy(grown, m_data, m_size);
    grown[m_size] = '\0';
    // Saved because clear sets the size to 0.
    std::size_t size = m_size;
    clear();
    m_data = grown;
    m_size = size;
    m_capacity = capacity;
}
