#include "core/timetable/formulas.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "core/lanes.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

enum class Formula { RunningSum, AveragePayoff, VanillaPayoff, Above, BarrierMonitor, OneMinus, Difference };

struct FormulaSpec {
  std::string_view name;
  Formula formula;
  std::size_t parameters;
  std::size_t min_inputs, max_inputs;
};

constexpr std::array<FormulaSpec, 7> kFormulas{{
    {"running_sum", Formula::RunningSum, 1, 1, 2},
    {"average_payoff", Formula::AveragePayoff, 5, 2, 2},
    {"vanilla_payoff", Formula::VanillaPayoff, 2, 1, 1},
    {"above", Formula::Above, 2, 1, 1},
    {"barrier_monitor", Formula::BarrierMonitor, 2, 1, 2},
    {"one_minus", Formula::OneMinus, 0, 1, 1},
    {"difference", Formula::Difference, 0, 2, 2},
}};

// The elementwise operations the formulas are made of, o = f(x, y) with a
// constant c, each one loop over the paths, four at a time.
enum class Op {
  Add,            // x + y
  Sub,            // x − y
  FloorSub,       // max(x − y, 0)
  FloorSubRev,    // max(y − x, 0)
  FloorDivSub,    // max(x / c − y, 0)
  FloorSubDiv,    // max(y − x / c, 0)
  Above,          // x > y ? 1 : 0
  Below,          // x < y ? 1 : 0
  AliveUp,        // (y ≥ c ? 0 : 1) × x
  AliveDown,      // (y ≤ c ? 0 : 1) × x
};

using lanes::Lanes;

// NumPy's maximum(v, 0.0): a NaN is kept, and −0 gives +0.
template <class T>
[[gnu::always_inline]] inline T floor_zero(T v, T zero) {
  return (v > zero) | (v != v) ? v : zero;
}

// One operation on doubles or on four lanes (the same IEEE operations on
// each lane, so both give the same bits).
template <Op op, class T>
[[gnu::always_inline]] inline T operate(T x, T y, T c, T zero, T one) {
  if constexpr (op == Op::Add) {
    return x + y;
  } else if constexpr (op == Op::Sub) {
    return x - y;
  } else if constexpr (op == Op::FloorSub) {
    return floor_zero(x - y, zero);
  } else if constexpr (op == Op::FloorSubRev) {
    return floor_zero(y - x, zero);
  } else if constexpr (op == Op::FloorDivSub) {
    return floor_zero(x / c - y, zero);
  } else if constexpr (op == Op::FloorSubDiv) {
    return floor_zero(y - x / c, zero);
  } else if constexpr (op == Op::Above) {
    return x > y ? one : zero;
  } else if constexpr (op == Op::Below) {
    return x < y ? one : zero;
  } else if constexpr (op == Op::AliveUp) {
    return (y >= c ? zero : one) * x;
  } else {
    return (y <= c ? zero : one) * x;
  }
}

// x and y are each n values or one value for all (`*_all`); o may be x or
// y (each element is read before it is written).
template <Op op, bool x_all, bool y_all>
[[gnu::always_inline]] inline void run(double* o, const double* x, const double* y, double c, std::size_t n) {
  const Lanes zero = lanes::splat(0.0), one = lanes::splat(1.0), cc = lanes::splat(c);
  const Lanes xx = lanes::splat(x[0]), yy = lanes::splat(y[0]);
  std::size_t i = 0;
  for (; i + lanes::kWidth <= n; i += lanes::kWidth) {
    const Lanes a = x_all ? xx : lanes::load(x + i), b = y_all ? yy : lanes::load(y + i);
    lanes::store(o + i, operate<op>(a, b, cc, zero, one));
  }
  for (; i < n; ++i) o[i] = operate<op>(x[x_all ? 0 : i], y[y_all ? 0 : i], c, 0.0, 1.0);
}

template <Op op>
[[gnu::always_inline]] inline void run_op(double* o, const double* x, bool x_all, const double* y, bool y_all,
                                          double c, std::size_t n) {
  if (x_all && y_all) return run<op, true, true>(o, x, y, c, n);
  if (x_all) return run<op, true, false>(o, x, y, c, n);
  if (y_all) return run<op, false, true>(o, x, y, c, n);
  return run<op, false, false>(o, x, y, c, n);
}

MORVIK_LANE_CLONES
void elementwise(Op op, double* o, const double* x, bool x_all, const double* y, bool y_all, double c,
                 std::size_t n) {
  switch (op) {
    case Op::Add: return run_op<Op::Add>(o, x, x_all, y, y_all, c, n);
    case Op::Sub: return run_op<Op::Sub>(o, x, x_all, y, y_all, c, n);
    case Op::FloorSub: return run_op<Op::FloorSub>(o, x, x_all, y, y_all, c, n);
    case Op::FloorSubRev: return run_op<Op::FloorSubRev>(o, x, x_all, y, y_all, c, n);
    case Op::FloorDivSub: return run_op<Op::FloorDivSub>(o, x, x_all, y, y_all, c, n);
    case Op::FloorSubDiv: return run_op<Op::FloorSubDiv>(o, x, x_all, y, y_all, c, n);
    case Op::Above: return run_op<Op::Above>(o, x, x_all, y, y_all, c, n);
    case Op::Below: return run_op<Op::Below>(o, x, x_all, y, y_all, c, n);
    case Op::AliveUp: return run_op<Op::AliveUp>(o, x, x_all, y, y_all, c, n);
    case Op::AliveDown: return run_op<Op::AliveDown>(o, x, x_all, y, y_all, c, n);
  }
}

// f(x, y) over the paths, a single value stretched over the other side; the
// result takes the buffer of a path-long input.
Result<ValueVector> combine(Op op, ValueVector x, ValueVector y, double c = 0.0) {
  const std::size_t n = x.size(), m = y.size();
  if (!lengths_combine(n, m)) return fail(vector_error::length_mismatch(n, m));
  // NumPy's broadcast: a single value stretches over the other side (of any
  // length, none included).
  ValueVector& out = (n == 1 && m != 1) ? y : x;
  const std::size_t width = out.size();
  if (width == 0) return std::move(out);
  elementwise(op, out.data(), x.data(), n == 1 && width != 1, y.data(), m == 1 && width != 1, c, width);
  return std::move(out);
}

// f(x, k) with k a parameter.
Result<ValueVector> with_constant(Op op, ValueVector x, double k, double c = 0.0) {
  const std::size_t n = x.size();
  if (n != 0) elementwise(op, x.data(), x.data(), false, &k, true, c, n);
  return x;
}

// f(k, x) with k a parameter.
Result<ValueVector> from_constant(Op op, double k, ValueVector x, double c = 0.0) {
  const std::size_t n = x.size();
  if (n != 0) elementwise(op, x.data(), &k, true, x.data(), false, c, n);
  return x;
}

void log_in_place(ValueVector& x) {
  for (double& v : x) v = std::log(v);
}

class FormulaExpression final : public Expression {
 public:
  FormulaExpression(Formula formula, std::array<double, 5> p, std::vector<std::string> inputs)
      : formula_(formula), p_(p), inputs_(std::move(inputs)) {}

  const std::vector<std::string>& input_names() const override { return inputs_; }
  bool runs_on_any_thread() const override { return true; }

  Result<std::vector<ValueVector>> evaluate(std::vector<ValueVector> in) const override {
    // The engine hands over as many vectors as there are input names, which
    // formula_expression checked against the formula.
    auto value = apply(in);
    MORVIK_TRY(value);
    std::vector<ValueVector> out;
    out.push_back(std::move(*value));
    return out;
  }

 private:
  bool flag(std::size_t k) const { return p_[k] != 0.0; }

  Result<ValueVector> apply(std::vector<ValueVector>& in) const {
    switch (formula_) {
      case Formula::RunningSum: return running_sum(in);
      case Formula::AveragePayoff: return average_payoff(std::move(in[0]), std::move(in[1]));
      case Formula::VanillaPayoff:
        if (flag(1)) return with_constant(Op::FloorSub, std::move(in[0]), p_[0]);
        return with_constant(Op::FloorSubRev, std::move(in[0]), p_[0]);
      case Formula::Above: return with_constant(flag(1) ? Op::Above : Op::Below, std::move(in[0]), p_[0]);
      case Formula::BarrierMonitor: {
        // With no previous indicator, 1 × the indicator: the same number.
        const Op op = flag(1) ? Op::AliveUp : Op::AliveDown;
        if (in.size() == 1) return from_constant(op, 1.0, std::move(in[0]), p_[0]);
        return combine(op, std::move(in[0]), std::move(in[1]), p_[0]);
      }
      case Formula::OneMinus: return from_constant(Op::Sub, 1.0, std::move(in[0]));
      case Formula::Difference: return combine(Op::Sub, std::move(in[0]), std::move(in[1]));
    }
    return fail(Error("unknown formula"));
  }

  // The asset (or its logarithm) plus the previous sum, when there is one.
  Result<ValueVector> running_sum(std::vector<ValueVector>& in) const {
    ValueVector s = std::move(in.back());
    if (flag(0)) log_in_place(s);
    if (in.size() == 1) return s;
    return combine(Op::Add, std::move(s), std::move(in[0]));
  }

  Result<ValueVector> average_payoff(ValueVector total, ValueVector s) const {
    const double n = p_[0], k = p_[1];
    const bool call = flag(2), floating = flag(4);
    if (flag(3)) {
      // The geometric average, exp(total / n), in the sum's buffer.
      for (double& t : total) t = std::exp(t / n);
      if (floating) return combine(call ? Op::FloorSubRev : Op::FloorSub, std::move(total), std::move(s));
      // The asset is not read (the result has the sum's width).
      return call ? with_constant(Op::FloorSub, std::move(total), k) : from_constant(Op::FloorSub, k, std::move(total));
    }
    if (floating) return combine(call ? Op::FloorSubDiv : Op::FloorDivSub, std::move(total), std::move(s), n);
    return with_constant(call ? Op::FloorDivSub : Op::FloorSubDiv, std::move(total), k, n);
  }

  Formula formula_;
  std::array<double, 5> p_;
  std::vector<std::string> inputs_;
};

Error formula_error(std::string_view name, const std::string& text) {
  return Error(fill("formula '{}': {}", {std::string(name), text}));
}

}  // namespace

Result<ExpressionPtr> formula_expression(std::string_view formula, std::span<const double> parameters,
                                         std::vector<std::string> inputs) {
  const FormulaSpec* spec = nullptr;
  for (const FormulaSpec& s : kFormulas) {
    if (s.name == formula) spec = &s;
  }
  if (spec == nullptr) return fail(Error(fill("unknown formula '{}'", {std::string(formula)})));
  if (parameters.size() != spec->parameters) {
    return fail(formula_error(formula, fill("takes {} parameters, not {}", {std::to_string(spec->parameters),
                                                                             std::to_string(parameters.size())})));
  }
  std::array<double, 5> p{};
  for (std::size_t k = 0; k < parameters.size(); ++k) p[k] = parameters[k];
  // Which parameters are flags, by formula: all but the first, except for
  // the average payoff, whose first two are numbers.
  const std::size_t first_flag = spec->formula == Formula::AveragePayoff ? 2 : 1;
  for (std::size_t k = first_flag; k < parameters.size(); ++k) {
    if (p[k] != 0.0 && p[k] != 1.0) {
      return fail(formula_error(formula, fill("parameter {} is a flag (0 or 1), not {}",
                                              {std::to_string(k), format_f64(p[k])})));
    }
  }
  if (spec->formula == Formula::AveragePayoff && !(p[0] >= 1.0 && p[0] <= 9007199254740992.0 && std::floor(p[0]) == p[0])) {
    return fail(formula_error(formula, fill("the count of fixings must be a whole number of at least 1, not {}",
                                            {format_f64(p[0])})));
  }
  if (inputs.size() < spec->min_inputs || inputs.size() > spec->max_inputs) return ExpressionPtr{};
  return ExpressionPtr(std::make_shared<const FormulaExpression>(spec->formula, p, std::move(inputs)));
}

}  // namespace morvik
