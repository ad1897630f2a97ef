#pragma once
// JSON text of a property-list value: dictionaries as objects with sorted keys, data as
// {"data": "<base64>"}, dates as ISO 8601 strings, reals always with a fraction or exponent
// so they stay apart from integers. JSON has no form for the reals nan, inf and -inf: they
// are refused, or written as the strings "nan", "inf" and "-inf" when asked.

#include "base/Result.h"
#include "platform/cf/CFBase.h"

#include <string>

namespace kilnplist {

enum class NonFinite { Refuse, AsStrings };

// The JSON text, or why the value has none: what could not be written and where (a JSON
// pointer, "the root" for the root), with the option that writes a refused real.
[[nodiscard]] Result<std::string> toJson(CFTypeRef value, NonFinite nonFinite);

} // namespace kilnplist
