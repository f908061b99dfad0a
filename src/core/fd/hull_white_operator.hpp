// The one-factor Hull-White operator: short rate r = x + α(t), x the grid
// coordinate (0 at the centre node), α fitting the base asset's discount
// curve; drift −κ·x, diffusion σ. The model's formulas (α's convexity part)
// are models::HullWhite's.
#pragma once

#include <string_view>

#include "core/fd/fd_settings.hpp"
#include "core/fd/operator.hpp"
#include "core/models/hull_white.hpp"

namespace morvik::fd {

// Where a step takes the convexity part of the shift α: at its earlier end
// (the original step, first order in time), or averaged over the step in
// closed form (second order). HW key `SHIFT`: "START" (default) or "AVERAGE".
enum class ShiftRule { StepStart, StepAverage };

Result<ShiftRule> parse_shift_rule(std::string_view text);

struct HullWhiteFd {
  FdSettings settings;
  models::HullWhite model;
  ShiftRule shift_rule = ShiftRule::StepStart;
};

class HullWhiteOperator final : public FdOperator {
 public:
  explicit HullWhiteOperator(const HullWhiteFd& params) : p_(params) {}

  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher& mesher,
                                         ExplicitRows& rows) const override;

 private:
  const HullWhiteFd& p_;
};

}  // namespace morvik::fd
