// libFuzzer target for the property-list reader. Beyond not crashing, what the reader
// accepts must survive the writer: writing a parsed value and reading it back gives the
// same text again.

#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (CFOptionFlags option : { kCFPropertyListImmutable, kCFPropertyListMutableContainers,
             kCFPropertyListMutableContainersAndLeaves }) {
        std::string error;
        CFRef<CFTypeRef> value(plist::parseXML(input, option, &error));
        if (!value) {
            if (error.empty())
                std::abort();
            continue;
        }
        auto first = plist::writeXML(value.get());
        if (!first)
            continue; // a date beyond four-digit years reads but does not write
        CFRef<CFTypeRef> again(plist::parseXML(*first, option, &error));
        if (!again) {
            std::fprintf(stderr, "written text does not parse: %s\n%s\n", error.c_str(), first->c_str());
            std::abort();
        }
        auto second = plist::writeXML(again.get());
        if (!second || *second != *first) {
            std::fprintf(stderr, "second write differs:\n%s\n---\n%s\n", first->c_str(),
                second ? second->c_str() : "(none)");
            std::abort();
        }
    }
    return 0;
}
