/*
 * Gets Φ from the identity Φ(x) = erfc(−x/√2)/2, without branches.
 */
#include "core/models/normal.hpp"

#include <cmath>
#include <numbers>

namespace morvik::models {

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

}  // namespace morvik::models
