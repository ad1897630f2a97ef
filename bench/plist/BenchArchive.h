/*
 * Builds a property-list tree in memory: a root dictionary with one key, holding an array of
 * record dictionaries. One generator with a fixed seed feeds every record in turn, so the same
 * count gives the same data on each run of a build. Containers retain what is put in them and the
 * local references are dropped, which leaves the root owning the whole tree.
 */
#pragma once
// The generated archive the property-list benchmarks share.

#include "platform/cf/CF.h"

#include <random>
#include <string>

namespace benchdata {

// An archive of `records` records of strings, integers, reals and data in nested
// dictionaries and arrays; 13,000 make about 10 MB of XML.
inline CFTypeRef makeArchive(int records)
{
    // Adding, removing or reordering draws changes all the data after that point, and with it what
    // the benchmarks measure.
    std::mt19937 random(7);
    auto dict = [] {
        return CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    };
    // Takes over the caller's reference to value: the dictionary retains it, then the caller's own
    // is released. A borrowed value must be retained first, as the shared booleans are below.
    auto set = [](CFMutableDictionaryRef d, const std::string& key, CFTypeRef value) {
        CFRef<CFStringRef> k(CFStringCreateWithUTF8(key));
        CFDictionarySetValue(d, k.get(), value);
        CFRelease(value);
    };
    CFMutableDictionaryRef root = dict();
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < records; ++i) {
        // The name carries & and < so that an XML writer has characters to escape.
        CFMutableDictionaryRef r = dict();
        set(r, "name", CFStringCreateWithUTF8("record " + std::to_string(i) + " & <friends>"));
        // At most about 4.3e15: often too big for 32 bits, well inside 64.
        std::int64_t id = static_cast<std::int64_t>(random()) * 1000003;
        set(r, "id", CFNumberCreate(nullptr, kCFNumberSInt64Type, &id));
        double weight = std::uniform_real_distribution<double>(0, 1000)(random);
        set(r, "weight", CFNumberCreate(nullptr, kCFNumberFloat64Type, &weight));
        float scale = static_cast<float>(weight / 7);
        set(r, "scale", CFNumberCreate(nullptr, kCFNumberFloat32Type, &scale));
        set(r, "active", CFRetain(i % 3 ? kCFBooleanTrue : kCFBooleanFalse));
        std::string blob(48, '\0');
        for (char& c : blob)
            c = static_cast<char>(random());
        set(r, "blob",
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(blob.data()), CFIndex(blob.size())));
        CFMutableArrayRef tags = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        // Tags repeat across records, with 97 distinct texts in all: record 95 gets tag-95,
        // tag-96, tag-0 and tag-1.
        for (int t = 0; t < 4; ++t) {
            CFRef<CFStringRef> tag(CFStringCreateWithUTF8("tag-" + std::to_string((i + t) % 97)));
            CFArrayAppendValue(tags, tag.get());
        }
        set(r, "tags", tags);
        CFMutableDictionaryRef frame = dict();
        for (const char* k : { "x", "y", "width", "height" }) {
            std::int32_t v = static_cast<std::int32_t>(random() % 4096);
            set(frame, k, CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
        }
        set(r, "frame", frame);
        CFArrayAppendValue(list, r);
        CFRelease(r);
    }
    set(root, "system.objects", list);
    // The caller owns this reference and must release it.
    return root;
}

} // namespace benchdata
