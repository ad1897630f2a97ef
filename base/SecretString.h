#pragma once
// The bytes of a secret (the password) with exactly one owner. Whatever memory the bytes
// leave is overwritten first: when the owner goes, takes another value, is cleared or
// outgrows its buffer. It is never copied behind the caller's back: copy() is the only way
// to a second copy, and a move leaves nothing behind.
//
// The bytes live in a heap buffer of their own, so a view of them stays valid when the
// owner is moved, until the next change.

#include <cstddef>
#include <string_view>

class SecretString {
public:
    SecretString() noexcept = default;
    explicit SecretString(std::string_view text);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString();

    SecretString copy() const;

    void assign(std::string_view text);
    void append(std::string_view text);
    void append(char c);
    // Keeps the first `size` bytes (no more than there are) and wipes the rest.
    void truncate(std::size_t size);
    // Wipes the bytes and gives the buffer back.
    void clear() noexcept;

    std::string_view view() const noexcept { return { data(), m_size }; }
    // Always ends in a NUL after size() bytes.
    const char* data() const noexcept { return m_data ? m_data : ""; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }

private:
    // Makes room for `capacity` bytes and the NUL, moving the bytes and wiping the old buffer.
    void reserve(std::size_t capacity);

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0; // bytes, not counting the NUL
};

// Overwrites `size` bytes in a way the compiler may not drop as a dead store.
void WipeBytes(void* bytes, std::size_t size) noexcept;
