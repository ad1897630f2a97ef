/*
 * Joins the CF-style entry points to the readers and writers of both property-list forms, and
 * formats dates. Input goes to the binary or the XML reader according to its first eight bytes, so
 * callers need not say which form they hold. The reader describes a failure in a Diagnostic, which
 * parseXML reduces to its reason and CFPropertyListCreateFromXMLData turns into a string with the
 * position.
 */
#include "platform/plist/CFPropertyList.h"

#include "platform/cf/CFDate.h"
#include "platform/cf/CFRef.h"
#include "platform/plist/PlistFormats.h"
#include "platform/plist/PlistScalars.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace plist {

bool isBinary(std::string_view bytes)
{
    // substr shortens its result when there are fewer than eight bytes, so short input simply
    // compares unequal.
    return bytes.substr(0, 8) == "bplist00";
}

CFTypeRef parse(std::string_view bytes, const ReadOptions& options, Diagnostic* error)
{
    return isBinary(bytes) ? detail::readBinary(bytes, options, error)
                           : detail::readXML(bytes, options, error);
}

CFTypeRef parseXML(std::string_view bytes, CFOptionFlags mutabilityOption, std::string* error)
{
    ReadOptions options;
    options.mutability = mutabilityOption;
    Diagnostic diagnostic;
    CFTypeRef value = parse(bytes, options, error ? &diagnostic : nullptr);
    if (error)
        *error = value ? std::string() : diagnostic.reason;
    return value;
}

std::optional<std::string> formatDate(double absoluteTime)
{
    const double t = std::floor(absoluteTime + kCFAbsoluteTimeIntervalSince1970);
    constexpr double kFirst = -62167219200.0; // 0000-01-01
    constexpr double kEnd = 253402300800.0; // 10000-01-01
    // The negated test also catches NaN, for which both comparisons are false. It has to come
    // before the conversion, which is undefined for a value outside the integer's range.
    if (!(t >= kFirst && t < kEnd))
        return std::nullopt;
    const auto seconds = static_cast<std::int64_t>(t);
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
    // second before 1970 gives day 0 and rest -1, corrected to day -1 and 86399, which is 23:59:59
    // on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    scalars::civilFromDays(days, y, m, d);
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
        static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
        static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace plist

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFTypeRef propertyList)
{
    auto xml = plist::writeXML(propertyList);
    if (!xml)
        return nullptr;
    return CFDataCreate(
        nullptr, reinterpret_cast<const UInt8*>(xml->data()), static_cast<CFIndex>(xml->size()));
}

CFTypeRef CFPropertyListCreateFromXMLData(
    CFAllocatorRef, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef* errorString)
{
    if (errorString)
        *errorString = nullptr;
    plist::Diagnostic error;
    CFTypeRef value = nullptr;
    if (!xmlData) {
        error.reason = "no data";
    } else {
        plist::ReadOptions options;
        options.mutability = mutabilityOption;
        value = plist::parse(std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(xmlData)),
                                 static_cast<std::size_t>(CFDataGetLength(xmlData))),
            options, &error);
    }
    if (!value && errorString) {
        std::string message = error.reason;
        // A line of 0 means that no position was set, as for missing data, and the reason then
        // stands alone.
        if (error.binary)
            message += " (binary property list, byte " + std::to_string(error.offset) + ")";
        else if (error.line)
            message
                += " (line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ")";
        *errorString = CFStringCreateWithUTF8(message);
    }
    return value;
}
