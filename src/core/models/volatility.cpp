/*
 * Writes the flat σ to an output span, taking only the length from x.
 */
#include "core/models/volatility.hpp"

#include <algorithm>

namespace morvik::models {

void Volatility::fill(double /*t*/, std::span<const double> x, std::span<double> out) const {
  std::fill_n(out.begin(), std::min(x.size(), out.size()), flat_);
}

}  // namespace morvik::models
