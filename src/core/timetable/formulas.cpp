#include "core/timetable/formulas.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "core/lanes.hpp"
#include "core/text.hpp"
#include "core/vector_view.hpp"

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

// The inputs of one evaluation: each a view, and the vector behind it when
// the caller handed that over (empty for a value lent in place).
struct Inputs {
  std::span<const VectorView> views;
  std::span<ValueVector> owned;

  // A buffer of `width` for the result: a path-long input's own when it
  // was handed over (each element is read before it is written), else a
  // new one. A single value is never taken: it lives inside its vector.
  ValueVector buffer(std::size_t width) {
    if (width > 1) {
      for (std::size_t k = 0; k < views.size(); ++k) {
        if (views[k].size == width && owns(k)) return std::move(owned[k]);
      }
    }
    return ValueVector::uninitialized(width);
  }

  // Whether input k's vector was handed over.
  bool owns(std::size_t k) const { return owned[k].size() == views[k].size && owned[k].data() == views[k].data; }

  // Input k's values as a vector of their own: its vector, or a copy of a lent view.
  ValueVector value(std::size_t k) {
    if (owns(k)) return std::move(owned[k]);
    return ValueVector::copy_of(views[k].data, views[k].size);
  }
};

// f(x, y) over the paths, NumPy's broadcast: a single value stretches over
// the other side (of any length, none included).
Result<ValueVector> combine(Inputs& in, Op op, VectorView x, VectorView y, double c = 0.0) {
  const std::size_t n = x.size, m = y.size;
  if (!lengths_combine(n, m)) return fail(vector_error::length_mismatch(n, m));
  const std::size_t width = (n == 1) ? m : n;
  ValueVector out = in.buffer(width);
  if (width != 0) elementwise(op, out.data(), x.data, n == 1 && width != 1, y.data, m == 1 && width != 1, c, width);
  return out;
}

// f(x, k) and f(k, x) with k a parameter.
Result<ValueVector> with_constant(Inputs& in, Op op, VectorView x, double k, double c = 0.0) {
  return combine(in, op, x, VectorView{&k, 1}, c);
}
Result<ValueVector> from_constant(Inputs& in, Op op, double k, VectorView x, double c = 0.0) {
  return combine(in, op, VectorView{&k, 1}, x, c);
}

class FormulaExpression final : public Expression {
 public:
  FormulaExpression(Formula formula, std::array<double, 5> p, std::vector<std::string> inputs)
      : formula_(formula), p_(p), inputs_(std::move(inputs)) {}

  const std::vector<std::string>& input_names() const override { return inputs_; }
  bool runs_on_any_thread() const override { return true; }
  bool reads_views() const override { return true; }

  Result<std::vector<ValueVector>> evaluate(std::vector<ValueVector> in) const override {
    std::vector<VectorView> views;
    views.reserve(in.size());
    for (const ValueVector& v : in) views.push_back(VectorView::of(v));
    return evaluate_views(views, in);
  }

  Result<std::vector<ValueVector>> evaluate_views(std::span<const VectorView> views,
                                                  std::span<ValueVector> owned) const override {
    // The engine hands over as many inputs as there are input names, which
    // formula_expression checked against the formula.
    Inputs in{views, owned};
    auto value = apply(in);
    MORVIK_TRY(value);
    std::vector<ValueVector> out;
    out.push_back(std::move(*value));
    return out;
  }

 private:
  bool flag(std::size_t k) const { return p_[k] != 0.0; }

  Result<ValueVector> apply(Inputs& in) const {
    const std::span<const VectorView> x = in.views;
    switch (formula_) {
      case Formula::RunningSum: return running_sum(in);
      case Formula::AveragePayoff: return average_payoff(in);
      case Formula::VanillaPayoff: return with_constant(in, flag(1) ? Op::FloorSub : Op::FloorSubRev, x[0], p_[0]);
      case Formula::Above: return with_constant(in, flag(1) ? Op::Above : Op::Below, x[0], p_[0]);
      case Formula::BarrierMonitor: {
        // With no previous indicator, 1 × the indicator: the same number.
        const Op op = flag(1) ? Op::AliveUp : Op::AliveDown;
        if (x.size() == 1) return from_constant(in, op, 1.0, x[0], p_[0]);
        return combine(in, op, x[0], x[1], p_[0]);
      }
      case Formula::OneMinus: return from_constant(in, Op::Sub, 1.0, x[0]);
      case Formula::Difference: return combine(in, Op::Sub, x[0], x[1]);
    }
    return fail(Error("unknown formula"));
  }

  // The asset (or its logarithm) plus the previous sum, when there is one.
  Result<ValueVector> running_sum(Inputs& in) const {
    const VectorView s = in.views.back();
    if (!flag(0)) {
      if (in.views.size() == 1) return in.value(0);  // the asset itself
      return combine(in, Op::Add, s, in.views[0]);
    }
    const std::size_t n = s.size;
    if (in.views.size() == 1) {
      ValueVector out = in.buffer(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = std::log(s.data[i]);
      return out;
    }
    const VectorView sum = in.views[0];
    if (!lengths_combine(n, sum.size)) return fail(vector_error::length_mismatch(sum.size, n));
    const std::size_t width = n == 1 ? sum.size : n;
    ValueVector out = in.buffer(width);
    if (n == width && sum.size == width) {
      for (std::size_t i = 0; i < width; ++i) out[i] = std::log(s.data[i]) + sum.data[i];
    } else if (n == width) {
      const double total = sum.data[0];
      for (std::size_t i = 0; i < width; ++i) out[i] = std::log(s.data[i]) + total;
    } else {
      const double log_s = std::log(s.data[0]);
      for (std::size_t i = 0; i < width; ++i) out[i] = log_s + sum.data[i];
    }
    return out;
  }

  Result<ValueVector> average_payoff(Inputs& in) const {
    const VectorView total = in.views[0], s = in.views[1];
    const double n = p_[0], k = p_[1];
    const bool call = flag(2), floating = flag(4);
    if (!flag(3)) {
      if (floating) return combine(in, call ? Op::FloorSubDiv : Op::FloorDivSub, total, s, n);
      // The asset is not read (the result has the sum's width).
      return with_constant(in, call ? Op::FloorDivSub : Op::FloorSubDiv, total, k, n);
    }
    // The geometric average, exp(total / n), in a buffer of the sum's width
    // (the sum's own when it was handed over), then compared in place.
    ValueVector stage[2] = {in.buffer(total.size), ValueVector()};
    for (std::size_t i = 0; i < total.size; ++i) stage[0][i] = std::exp(total.data[i] / n);
    const VectorView a = VectorView::of(stage[0]);
    if (floating) {
      // The asset's buffer may take the result when the average is one value.
      if (in.owns(1)) stage[1] = std::move(in.owned[1]);
      const VectorView pair[2] = {a, s};
      Inputs both{pair, stage};
      return combine(both, call ? Op::FloorSubRev : Op::FloorSub, a, s);
    }
    Inputs own{std::span<const VectorView>(&a, 1), std::span<ValueVector>(stage, 1)};
    if (call) return with_constant(own, Op::FloorSub, a, k);
    return from_constant(own, Op::FloorSub, k, a);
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
