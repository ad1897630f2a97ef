#include "platform/plist/PlistFormats.h"

namespace plist::detail {

CFTypeRef readBinary(std::string_view, const ReadOptions&, Diagnostic* error)
{
    if (error) {
        *error = {};
        error->reason = "binary property lists are not read yet";
        error->binary = true;
    }
    return nullptr;
}

} // namespace plist::detail

namespace plist {
std::optional<std::string> writeBinary(CFTypeRef)
{
    return std::nullopt;
}
} // namespace plist
