#include "platform/plist/PlistScalars.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace plist::scalars {

char* writeReal(char* at, double value, bool float32)
{
    char* const limit = at + kRealRoom;
    if (std::isnan(value)) {
        std::memcpy(at, "nan", 3);
        return at + 3;
    }
    if (!float32)
        return std::to_chars(at, limit, value).ptr;
    const float f = static_cast<float>(value);
    char* end = std::to_chars(at, limit, f).ptr;
    // The shortest text of a float names the float, but the double nearest to that text
    // can lie just past the midpoint to a neighbouring float, and narrowing it then rounds
    // the other way. The double's own shortest text reads back as exactly the float.
    double back = 0;
    std::from_chars(at, end, back);
    if (static_cast<float>(back) != f)
        end = std::to_chars(at, limit, static_cast<double>(f)).ptr;
    return end;
}

namespace {

// Which side of the double range a text that from_chars found out of range lies on: the
// decimal exponent of its first significant digit, from its digits and exponent alone.
bool spellsLargeMagnitude(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    std::int64_t integerDigits = 0;
    std::int64_t index = 0;
    std::int64_t first = -1;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        if (!point)
            ++integerDigits;
        if (first < 0 && c != '0')
            first = index;
        ++index;
    }
    if (first < 0)
        return false;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            negative = text[i++] == '-';
        // Far past either end of the range, more digits change nothing.
        for (; i < text.size() && exponent < 1000000000000LL; ++i)
            exponent = exponent * 10 + (text[i] - '0');
        if (negative)
            exponent = -exponent;
    }
    return integerDigits - 1 - first + exponent >= 0;
}

} // namespace

bool readReal(std::string_view text, double& value)
{
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ptr != text.data() + text.size())
        return false;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when the text is out of range.
        const bool negative = text[0] == '-';
        d = spellsLargeMagnitude(text) ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
    } else if (r.ec != std::errc()) {
        return false;
    }
    value = d;
    return true;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

} // namespace plist::scalars
