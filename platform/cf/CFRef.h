#pragma once
// An owning handle for a CF value in our C++ code: it releases on scope exit, so an early
// return cannot leak. Copying adds an owner; moving transfers it.

#include "platform/cf/CFBase.h"

#include <utility>

template <typename T> class CFRef {
public:
    CFRef() = default;
    // Takes over the reference a Create or Copy call returned (no retain).
    explicit CFRef(T value)
        : m_value(value)
    {
    }
    CFRef(const CFRef& other)
        : m_value(other.m_value)
    {
        if (m_value)
            CFRetain(m_value);
    }
    CFRef(CFRef&& other) noexcept
        : m_value(std::exchange(other.m_value, nullptr))
    {
    }
    CFRef& operator=(CFRef other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~CFRef()
    {
        if (m_value)
            CFRelease(m_value);
    }

    // Adds an owner to a borrowed value (a Get result) and holds it.
    static CFRef retain(T value)
    {
        if (value)
            CFRetain(value);
        return CFRef(value);
    }

    T get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] T detach() { return std::exchange(m_value, nullptr); }
    void reset(T value = nullptr) { CFRef(value).swap(*this); }
    void swap(CFRef& other) noexcept { std::swap(m_value, other.m_value); }

private:
    T m_value = nullptr;
};
