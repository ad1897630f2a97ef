/*
 * Splits a command line into arguments in two steps: BuildArgv finds where each token ends with
 * quotes and escapes still in place, then CleanLiterals strips them from the copied token.
 * SkipQuoted keeps blanks inside quotes from ending a token. The two path helpers work on the text
 * alone and never consult the file system.
 */
#include "process/ProcessTokenizer.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr char kBlank = ' ';
constexpr char kQuote = '"';
constexpr char kEscape = '\\';

// The end of a quoted section whose text starts at `i`: the next unescaped quote, or
// the end of the line.
std::size_t SkipQuoted(const std::string& line, std::size_t i)
{
    while (i < line.size() && line[i] != kQuote)
        i += (line[i] == kEscape && i + 1 < line.size()) ? 2 : 1;
    return i;
}

} // namespace

void CleanLiterals(std::string& token)
{
    // Compacts in place: out never passes i, so no unread byte is overwritten. A lone backslash at
    // the end stays.
    std::size_t out = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (c == kEscape && i + 1 < token.size())
            token[out++] = token[++i];
        else if (c != kQuote)
            token[out++] = c;
    }
    token.resize(out);
}

ArgvType BuildArgv(const std::string& command)
{
    ArgvType args;
    auto add = [&](std::string text) {
        CleanLiterals(text);
        args.push_back(std::move(text));
    };

    const std::size_t length = command.size();
    std::size_t i = 0;
    // A token never begins at the last character of the line.
    while (length > 0 && i < length - 1) {
        char c = command[i];
        if (c == kBlank) {
            ++i;
        } else if (c == kQuote) {
            // A token that opens with a quote ends at the closing one: "ab"cd gives ab and cd, but
            // ab"c d" gives abc d.
            std::size_t end = SkipQuoted(command, i + 1);
            add(command.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < length && command[end] != kBlank) {
                if (command[end] == kQuote)
                    end = SkipQuoted(command, end + 1) + 1;
                else
                    end += (command[end] == kEscape && end + 1 < length) ? 2 : 1;
            }
            // An unclosed quote leaves end at length + 1.
            end = std::min(end, length);
            add(command.substr(i, end - i));
            i = end;
        }
    }
    return args;
}

std::string GetNameOnly(const std::string& path)
{
    // /usr/bin/ gives bin, and / stays /.
    std::size_t length = path.size();
    while (length > 1 && path[length - 1] == '/')
        --length;
    std::string rest = path.substr(0, length);
    std::size_t slash = rest.rfind('/');
    if (slash != std::string::npos && slash + 1 < rest.size())
        return rest.substr(slash + 1);
    return rest;
}

void TrimLastToken(std::string& path)
{
    // /usr/bin becomes /usr, /bin becomes empty, and text without a slash is unchanged.
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        path.resize(slash);
}
