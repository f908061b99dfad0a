#include "core/timetable/formulas.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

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

// NumPy's maximum(x, 0.0): a NaN is kept, and −0 gives +0.
inline double floor_zero(double x) { return x > 0.0 || std::isnan(x) ? x : 0.0; }

// x ↦ f(x) in place: the result takes the input's buffer.
template <class F>
ValueVector unary(ValueVector x, F f) {
  for (double& v : x) v = f(v);
  return x;
}

// (x, y) ↦ f(x, y) elementwise, a single value stretched over the other
// side; the result takes the buffer of a path-long input (each element is
// read before it is written).
template <class F>
Result<ValueVector> binary(ValueVector x, ValueVector y, F f) {
  const std::size_t n = x.size(), m = y.size();
  if (!lengths_combine(n, m)) return fail(vector_error::length_mismatch(n, m));
  if (n == m) {
    const double* b = y.data();
    double* o = x.data();
    for (std::size_t i = 0; i < n; ++i) o[i] = f(o[i], b[i]);
    return x;
  }
  if (m == 1) {
    const double b = y[0];
    for (double& v : x) v = f(v, b);
    return x;
  }
  const double a = x[0];
  for (double& v : y) v = f(a, v);
  return y;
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
      case Formula::VanillaPayoff: {
        const double k = p_[0];
        if (flag(1)) return unary(std::move(in[0]), [k](double s) { return floor_zero(s - k); });
        return unary(std::move(in[0]), [k](double s) { return floor_zero(k - s); });
      }
      case Formula::Above: {
        const double level = p_[0];
        if (flag(1)) return unary(std::move(in[0]), [level](double x) { return x > level ? 1.0 : 0.0; });
        return unary(std::move(in[0]), [level](double x) { return x < level ? 1.0 : 0.0; });
      }
      case Formula::BarrierMonitor: return barrier_monitor(in);
      case Formula::OneMinus: return unary(std::move(in[0]), [](double x) { return 1.0 - x; });
      case Formula::Difference:
        return binary(std::move(in[0]), std::move(in[1]), [](double x, double y) { return x - y; });
    }
    return fail(Error("unknown formula"));
  }

  // The asset (or its logarithm) plus the previous sum, when there is one.
  Result<ValueVector> running_sum(std::vector<ValueVector>& in) const {
    ValueVector& s = in.back();
    if (in.size() == 1) {
      if (!flag(0)) return std::move(s);
      return unary(std::move(s), [](double x) { return std::log(x); });
    }
    if (flag(0)) return binary(std::move(in[0]), std::move(s), [](double sum, double x) { return std::log(x) + sum; });
    return binary(std::move(in[0]), std::move(s), [](double sum, double x) { return x + sum; });
  }

  Result<ValueVector> average_payoff(ValueVector total, ValueVector s) const {
    const double n = p_[0], k = p_[1];
    const bool call = flag(2), geometric = flag(3), floating = flag(4);
    // The flags pick one loop each: no branch on them per path.
    auto with = [&](auto average) -> Result<ValueVector> {
      if (floating) {
        if (call) return binary(std::move(total), std::move(s), [=](double t, double x) { return floor_zero(x - average(t)); });
        return binary(std::move(total), std::move(s), [=](double t, double x) { return floor_zero(average(t) - x); });
      }
      // The asset is not read (the result has the sum's width).
      if (call) return unary(std::move(total), [=](double t) { return floor_zero(average(t) - k); });
      return unary(std::move(total), [=](double t) { return floor_zero(k - average(t)); });
    };
    if (geometric) return with([n](double t) { return std::exp(t / n); });
    return with([n](double t) { return t / n; });
  }

  // 0 where the asset is at or beyond the barrier, else 1, times the
  // previous indicator when there is one.
  Result<ValueVector> barrier_monitor(std::vector<ValueVector>& in) const {
    const double level = p_[0];
    ValueVector& s = in.back();
    if (in.size() == 1) {
      if (flag(1)) return unary(std::move(s), [level](double x) { return x >= level ? 0.0 : 1.0; });
      return unary(std::move(s), [level](double x) { return x <= level ? 0.0 : 1.0; });
    }
    if (flag(1)) {
      return binary(std::move(in[0]), std::move(s), [level](double a, double x) { return (x >= level ? 0.0 : 1.0) * a; });
    }
    return binary(std::move(in[0]), std::move(s), [level](double a, double x) { return (x <= level ? 0.0 : 1.0) * a; });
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
