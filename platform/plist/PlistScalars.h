#pragma once
// Numbers and dates as both property-list forms spell or store them; shared by the readers
// and writers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plist::scalars {

// Room writeReal may need.
constexpr std::size_t kRealRoom = 32;

// The shortest text that reads back (by readReal) as the same value: for a 32-bit float
// the same float also after the double read back is narrowed to a float, for any other the
// same double. "nan" for a NaN, "inf" and "-inf" for the infinities.
char* writeReal(char* at, double value, bool float32);

// A real's text, without surrounding blanks: an optional sign, decimal digits with an
// optional point and exponent, or inf, infinity, nan (any case). A value beyond the double
// range becomes an infinity and one below its smallest magnitude a zero, decided by the
// value the text spells, however many digits it takes to spell it.
bool readReal(std::string_view text, double& value);

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

} // namespace plist::scalars
