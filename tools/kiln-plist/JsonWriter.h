#pragma once
// JSON text of a property-list value: dictionaries as objects with sorted keys, data as
// {"data": "<base64>"}, dates as ISO 8601 strings, reals always with a fraction or exponent
// so they stay apart from integers; non-finite reals, which JSON cannot hold, as null.

#include "platform/cf/CFBase.h"

#include <optional>
#include <string>

namespace kilnplist {

// Nothing when the value holds something that is not a property-list type.
std::optional<std::string> toJson(CFTypeRef value);

} // namespace kilnplist
