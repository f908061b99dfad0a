// Text forms shared by error messages and event texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvik {

// Shortest decimal that reads back to the same double, never in exponent
// form, without a fractional part for integral values; "NaN", "inf", "-inf".
std::string format_f64(double value);

// "Single(YYYY-MM-DDTHH:MM:SS[.mmm]Z)" for a millisecond timestamp, or "None"
// outside the calendar's range (years -262144 ..= 262143). Years outside
// 0..9999 carry their sign and at least four digits.
std::string format_timestamp_ms(std::int64_t ms);

// The text in double quotes, with '"', '\\' and control characters escaped.
std::string quote_debug(std::string_view text);

// Replaces each "{}" in the template by the next argument, in order.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);

}  // namespace morvik
