// The install script decodes its arguments itself; it must read every byte as the
// application wrote it, or a directory with accents would not be the one the window checked.

#include "platform/cf/CFRef.h"
#include "platform/cf/CFString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ScriptTable()
{
    std::vector<std::string> lines;
    std::string command = std::string(KILN_PHP) + " " + KILN_PRINT_MACROMAN;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    EXPECT_EQ(pclose(pipe), 0);
    return lines;
}

} // namespace

TEST(MacRomanAgreement, ScriptAndApplicationDecodeEveryUpperByteAlike)
{
    std::vector<std::string> script = ScriptTable();
    ASSERT_EQ(script.size(), 128u);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const UInt8 b = static_cast<UInt8>(byte);
        CFRef<CFStringRef> s(CFStringCreateWithBytes(nullptr, &b, 1, kCFStringEncodingMacRoman, false));
        ASSERT_TRUE(s);
        ASSERT_EQ(CFStringGetLength(s.get()), 1);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", CFStringGetCharacterAtIndex(s.get(), 0));
        EXPECT_EQ(script[static_cast<std::size_t>(byte - 0x80)], hex) << "byte " << std::hex << byte;
    }
    EXPECT_EQ(script[0xDB - 0x80], "20AC");
}
