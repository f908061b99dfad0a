// The core's own expressions: the elementwise formulas of the package's
// products (running sums, Asian and vanilla payoffs, barrier monitors,
// indicators), evaluated without calling back into the caller, so that a
// contract made of them is valued on any thread. Each formula computes what
// the product's Python callable computes, in the same operations and order
// (NaN in, NaN out where NumPy gives NaN; a logarithm of a negative value
// is NaN), so the two agree to the last bits of a logarithm or exponential.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timetable/expression.hpp"

namespace morvik {

// The formulas by name, and the parameters each takes (flags as 0 or 1):
//   running_sum     (log)                   inputs [previous sum,] asset: asset (or its log) + previous
//   average_payoff  (fixings, strike, call, geometric, floating)
//                                           inputs sum, asset: the Asian payoff on sum / fixings
//   vanilla_payoff  (strike, call)          input asset: max(S − K, 0), or max(K − S, 0)
//   above           (level, above)          input x: 1 where x > level (x < level), else 0
//   barrier_monitor (barrier, up)           inputs [previous alive,] asset: 0 once S ≥ (≤) barrier
//   one_minus       ()                      input x: 1 − x
//   difference      ()                      inputs x, y: x − y
//
// The expression of `formula` on `inputs`, or nullptr when the formula does
// not take that many inputs (the caller keeps its own callable, which
// decides what such a call means). An unknown name, a wrong number of
// parameters, a flag other than 0 or 1 or a count of fixings that is not a
// whole number of at least 1 fail with a text naming the formula.
Result<ExpressionPtr> formula_expression(std::string_view formula, std::span<const double> parameters,
                                         std::vector<std::string> inputs);

}  // namespace morvik
