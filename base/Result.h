#pragma once
// The one way our own code reports a failure: a call that can fail returns Result<T>, which
// holds either its value or the Error that stopped it. There are no error out-parameters, no
// optional standing for a failure, no -1 with errno and no status variable beside it.
//
// The operations are those of C++23's std::expected (has_value, value, error, value_or, *,
// -> and the test in an if), so that moving to it, once the build is C++23, is a rename; the
// library of the compiler in use has std::expected only in C++23 mode.
//
//     Result<std::size_t> written = ProcessWrite(p, text);
//     if (!written)
//         return Error("the script took no password: " + written.error().message());
//
// The interfaces the framework fixes keep their own results (-1, false, the empty string,
// nil); Result is for what we add beside them.

#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

class Error {
public:
    // What went wrong, as a reader of the message should be told it; `code` is the errno value
    // when a system call failed.
    explicit Error(std::string message, int code = 0)
        : m_message(std::move(message))
        , m_code(code)
    {
    }

    // A failed system call: its errno value, with the system's words for it as the message.
    static Error fromErrno(int code) { return Error(std::strerror(code), code); }

    const std::string& message() const noexcept { return m_message; }
    // The errno value of a failed system call; 0 for any other failure.
    int code() const noexcept { return m_code; }

private:
    std::string m_message;
    int m_code = 0;
};

template <typename T> class Result {
    static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, Error>);

public:
    using value_type = T;

    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : m_state(std::in_place_index<1>, std::move(error))
    {
    }

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Only on a result that holds a value: reading one that holds an error is a programming
    // error (checked in debug builds).
    T& value() & { return checkedValue(*this); }
    const T& value() const& { return checkedValue(*this); }
    T&& value() && { return std::move(checkedValue(*this)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U> T value_or(U&& fallback) const&
    {
        return has_value() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U> T value_or(U&& fallback) &&
    {
        return has_value() ? std::move(std::get<0>(m_state)) : static_cast<T>(std::forward<U>(fallback));
    }

    // Only on a result that holds an error.
    const Error& error() const
    {
        assert(!has_value());
        return std::get<1>(m_state);
    }

private:
    template <typename Self> static auto& checkedValue(Self& self)
    {
        assert(self.has_value());
        return std::get<0>(self.m_state);
    }

    std::variant<T, Error> m_state;
};

// The result of a call that gives nothing back but can fail: `return {};` is success.
template <> class Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
    {
    }

    bool has_value() const noexcept { return !m_error; }
    explicit operator bool() const noexcept { return has_value(); }

    const Error& error() const
    {
        assert(m_error);
        return *m_error;
    }

private:
    std::optional<Error> m_error;
};
