/*
 * Turns doubles, millisecond timestamps and raw strings into fixed text, and fills "{}" templates
 * with the pieces. Doubles take their digits from std::to_chars, and the decimal point is then
 * placed by hand. Timestamps are split into whole days and the rest of the day, and the days
 * become a calendar date by integer arithmetic alone. The functions share no state, so calls may
 * come in any order.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvik {

std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form, then laid out in plain
  // decimal so that no exponent appears.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  // Only the digits are kept: -2.5 arrives here as 2.5e+00 with its sign removed, giving 25 and
  // exponent 0.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.d1d2d3... x 10^(exponent + 1)
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // The point falls before, after or inside the digits. 1e-7 has point -6, so six zeros precede
  // the 1; 1e21 has point 22 and one digit, so 21 zeros follow it; 2.5 has point 1 and two digits,
  // so they are split.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Rounds toward negative infinity, where C++ division truncates toward zero. For -1 ms, -1 /
// 86400000 gives 0, and the correction makes it day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that years begin in March and a leap day comes last. For
  // 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306; mp 10 then gives month
  // 1, and the year 1969 is raised to 1970.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

}  // namespace

std::string format_timestamp_ms(std::int64_t ms) {
  const std::int64_t days = floor_div(ms, 86'400'000);
  const std::int64_t ms_of_day = ms - days * 86'400'000;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return "None";
  char year_text[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(year_text, sizeof year_text, "%04lld", static_cast<long long>(year));
  } else {
    std::snprintf(year_text, sizeof year_text, "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  const auto secs = ms_of_day / 1000;
  const auto milli = ms_of_day % 1000;
  char out[96];
  if (milli == 0) {
    std::snprintf(out, sizeof out, "Single(%s-%02u-%02uT%02lld:%02lld:%02lldZ)", year_text, month, day,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
  } else {
    std::snprintf(out, sizeof out, "Single(%s-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ)", year_text, month, day,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), static_cast<long long>(milli));
  }
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up compare above 0x20 and are copied unchanged rather
  // than escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(templ.size() + 32);
  auto arg = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // Inserted text is not scanned again, so braces inside an argument stay as they are. Once the
    // arguments run out, later placeholders are copied literally; surplus arguments are dropped.
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out.push_back(templ[i]);
    }
  }
  return out;
}

}  // namespace morvik
