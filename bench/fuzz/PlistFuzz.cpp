// libFuzzer target for the property-list readers (XML and binary: the input decides).
// Beyond not crashing, what the readers accept must survive the writers: writing a parsed
// value and reading it back gives the same text, or the same binary file, again.

#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void checkBinary(CFTypeRef value, CFOptionFlags option)
{
    auto first = plist::writeBinary(value);
    if (!first)
        return; // the same values the XML writer refuses
    plist::ReadOptions options;
    options.mutability = option;
    plist::Diagnostic error;
    CFRef<CFTypeRef> again(plist::parse(*first, options, &error));
    if (!again) {
        std::fprintf(
            stderr, "written binary does not parse: %s at %zu\n", error.reason.c_str(), error.offset);
        std::abort();
    }
    auto second = plist::writeBinary(again.get());
    if (!second || *second != *first) {
        std::fprintf(stderr, "second binary write differs\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (CFOptionFlags option : { kCFPropertyListImmutable, kCFPropertyListMutableContainers,
             kCFPropertyListMutableContainersAndLeaves }) {
        plist::ReadOptions options;
        options.mutability = option;
        std::size_t repeated = 0;
        options.duplicateKey = [&](const plist::Diagnostic&) { ++repeated; };
        plist::Diagnostic error;
        CFRef<CFTypeRef> value(plist::parse(input, options, &error));
        if (!value) {
            if (error.reason.empty())
                std::abort();
            continue;
        }
        checkBinary(value.get(), option);
        auto first = plist::writeXML(value.get());
        if (!first)
            continue; // a date beyond four-digit years reads but does not write
        CFRef<CFTypeRef> again(plist::parse(*first, options, &error));
        if (!again) {
            std::fprintf(
                stderr, "written text does not parse: %s\n%s\n", error.reason.c_str(), first->c_str());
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
