/*
 * Validates the grid settings and derives the market inputs of a step or an event from them. The
 * regular step is judged after its conversion to milliseconds. The market helpers measure time in
 * years from the pricing time and pass the dataset's errors on.
 */
#include "core/fd/fd_settings.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace morvik::fd {

// NaN and out-of-range values are dealt with before the cast, which is undefined for them. A step
// of 1e-11 years is about 0.315 ms and truncates to 0.
std::int64_t timestep_millis(double timestep_years) {
  const double ms = timestep_years * kMillisPerYear;
  if (std::isnan(ms)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

Result<Exercise> parse_exercise(std::string_view text) {
  if (text == "DATES") return Exercise::AtDates;
  if (text == "CONTINUOUS") return Exercise::Continuous;
  return fail(Error(
      fill("Invalid value '{}' for key 'EXERCISE': choose 'DATES' (each choice row taken at its own time "
           "only) or 'CONTINUOUS' (choice rows on consecutive grid steps stand for exercise at any time "
           "between them)",
           {text})));
}

Result<void> check_grid_settings(std::uint64_t n_x, double max_x, double timestep) {
  // 2·N_X + 1 nodes of 8 bytes must be addressable.
  constexpr std::uint64_t kMaxNx = (std::numeric_limits<std::size_t>::max() / sizeof(double) - 1) / 2;
  if (n_x == 0) {
    return fail(Error("Invalid value '0' for key 'N_X': the grid needs at least one interval on "
                                    "each side of the centre node"));
  }
  // With 64-bit sizes the limit is 2^60 − 1, which gives 2^61 − 1 nodes, or 2^64 − 8 bytes.
  if (n_x > kMaxNx) {
    return fail(Error(
        fill("Invalid value '{}' for key 'N_X': the grid would not fit in memory", {std::to_string(n_x)})));
  }
  // The negated comparison refuses NaN as well, which a plain max_x <= 0.0 would let past.
  if (!(max_x > 0.0) || !std::isfinite(max_x)) {
    return fail(Error(
        fill("Invalid value '{}' for key 'MAX_X': the grid half-width must be positive and finite", {format_f64(max_x)})));
  }
  // NaN converts to 0 and a negative step to 0 or less, so both fail here.
  if (timestep_millis(timestep) < 1) {
    return fail(Error(
        fill("Invalid value '{}' for key 'TIMESTEP': a regular step must last at least 1 millisecond",
             {format_f64(timestep)})));
  }
  return {};
}

}  // namespace morvik::fd

namespace morvik::fd {

// With pricing at 0, a step from one year to half a year gives tau_t = 1, tau_a = 0.5 and delta =
// 0.5; the rate lookup takes the later end first.
Result<StepSpan> step_span(const FdSettings& settings, std::int64_t from_ms, std::int64_t to_ms) {
  StepSpan span{};
  span.tau_a = year_fraction(to_ms, settings.pricing_ts);
  span.tau_t = year_fraction(from_ms, settings.pricing_ts);
  span.delta = year_fraction(from_ms, to_ms);
  auto phi = settings.dataset.discount_rate(span.tau_t, span.tau_a);
  MORVIK_TRY(phi);
  span.phi = *phi;
  return span;
}

Result<ValueVector> forward_amount(const FdSettings& settings, std::string_view name, std::int64_t t_ms,
                                               double quantity) {
  auto forward = settings.dataset.forward_value(name, year_fraction(t_ms, settings.pricing_ts));
  MORVIK_TRY(forward);
  return ValueVector(quantity * *forward);
}

}  // namespace morvik::fd
