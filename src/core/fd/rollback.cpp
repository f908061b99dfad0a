#include "core/fd/rollback.hpp"

#include <limits>

#include "core/interrupt.hpp"
#include "core/market/dataset.hpp"

namespace morvik::fd {

namespace {

// The ladder only moves down; once it would pass the earliest representable
// time it stays there, below every event and the pricing time.
std::int64_t rung_below(std::int64_t d, std::int64_t dt) {
  std::int64_t next = 0;
  if (__builtin_sub_overflow(d, dt, &next)) return std::numeric_limits<std::int64_t>::min();
  return next;
}

}  // namespace

Rollback::Rollback(const Mesher& mesher, const FdOperator& op, std::int64_t start_ms, std::int64_t dt_ms)
    : mesher_(mesher), op_(op), scheme_(mesher.size()), time_(start_ms), rung_(rung_below(start_ms, dt_ms)),
      dt_(dt_ms) {}

Result<void> Rollback::roll_to(std::int64_t stop_ms, std::span<double* const> tracks,
                                            std::span<const double* const> addends) {
  for (; rung_ > stop_ms; rung_ = rung_below(rung_, dt_)) {
    MORVIK_TRY(step_to(rung_, tracks));
  }
  return step_to(stop_ms, tracks, addends.data());
}

double Rollback::single_step(std::int64_t stop_ms) const {
  // A stop on a rung leaves that rung next; the roll skips it.
  std::int64_t next = rung_;
  while (next >= time_ && next != std::numeric_limits<std::int64_t>::min()) next = rung_below(next, dt_);
  if (next > stop_ms) return 0.0;
  const double delta = year_fraction(time_, stop_ms);
  return delta < 1e-10 ? 0.0 : delta;
}

Result<void> Rollback::step_to(std::int64_t to_ms, std::span<double* const> tracks,
                                            const double* const* addends) {
  if (interrupt_requested(mesher_.size() * (tracks.size() + 1))) return fail(interrupted_error());
  if (year_fraction(time_, to_ms) < 1e-10) return {};
  MORVIK_TRY(scheme_.step(op_, mesher_, time_, to_ms, tracks.data(), addends, tracks.size()));
  time_ = to_ms;
  return {};
}

}  // namespace morvik::fd
