#pragma once
// JSON text of a property-list value: dictionaries as objects with sorted keys, data as
// {"data": "<base64>"}, dates as ISO 8601 strings, reals always with a fraction or exponent
// so they stay apart from integers. JSON has no form for the reals nan, inf and -inf: they
// are refused, or written as the strings "nan", "inf" and "-inf" when asked.

#include "platform/cf/CFBase.h"

#include <optional>
#include <string>

namespace kilnplist {

enum class NonFinite { Refuse, AsStrings };

struct Json {
    std::optional<std::string> text;
    // Without text: what could not be written, and where (a JSON pointer, "" for the root).
    std::string problem;
    std::string where;
    // The refused real's text ("nan", "inf" or "-inf") when that was the problem.
    std::string nonFinite;
};

Json toJson(CFTypeRef value, NonFinite nonFinite);

} // namespace kilnplist
