#pragma once
// Building command lines for the tokenizer in tests.

#include <string>

// The value as one token: in double quotes, with each quote and backslash escaped.
inline std::string QuotedArgument(const std::string& value)
{
    std::string token = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            token += '\\';
        token += c;
    }
    return token + '"';
}
