// Where a model reads its volatility σ(t, x): t in curve years, x the
// model's coordinate (the log of the asset's value for Black-Scholes). Flat
// today. A concrete class, not an interface: a read is an inline load,
// never a virtual call, so a surface can be read at every node. The local
// surface joins as a second kind here, read once per step into a node
// buffer with fill(); an operator is to ask is_flat() to keep one value per
// diagonal. Today's operator reads the flat σ once a step.
#pragma once

#include <span>

namespace morvik::models {

class Volatility {
 public:
  static Volatility flat(double sigma) { return Volatility(sigma); }

  // True when σ is one number at every time and coordinate.
  bool is_flat() const { return true; }

  double sigma(double /*t*/, double /*x*/) const { return flat_; }

  // σ(t, x[i]) into out[i] for every coordinate: one call per step for an
  // operator whose coefficients differ by node (out.size() == x.size()).
  void fill(double t, std::span<const double> x, std::span<double> out) const;

 private:
  explicit Volatility(double sigma) : flat_(sigma) {}

  double flat_;
};

}  // namespace morvik::models
