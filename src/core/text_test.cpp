/*
 * Checks the text forms at their edges: negative zero, NaN, infinity, a moment before 1970, and a
 * template with more placeholders than arguments.
 */
#include "core/text.hpp"

#include <cmath>
#include <limits>

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("floats read back exactly, without exponent") {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},       {-2.5, "-2.5"},   {0.1, "0.1"},           {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-0.0, "-0"}, {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) CHECK(format_f64(c.value) == c.text);
}

TEST_CASE("timestamps are civil UTC times, None outside the calendar") {
  CHECK(format_timestamp_ms(0) == "Single(1970-01-01T00:00:00Z)");
  CHECK(format_timestamp_ms(1'600'000'000'123) == "Single(2020-09-13T12:26:40.123Z)");
  CHECK(format_timestamp_ms(-1) == "Single(1969-12-31T23:59:59.999Z)");
  // The largest int64 in milliseconds lies some 292 million years after 1970, far beyond the last
  // calendar year that is printed.
  CHECK(format_timestamp_ms(std::numeric_limits<std::int64_t>::max()) == "None");
}

TEST_CASE("fill and quote_debug") {
  CHECK(fill("a {} b {} c {}", {"1", "2"}) == "a 1 b 2 c {}");
  CHECK(quote_debug("a\"b\\c\n") == "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace morvik
