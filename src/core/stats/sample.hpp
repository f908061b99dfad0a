// The spread of a Monte Carlo price's per-path values, as the package
// reports it: computed where the values are, without a path-long buffer of
// its own (a copy of 100,000 values costs more in page faults than the sums).
#pragma once

#include <span>

namespace morvik::stats {

// The standard error of the mean of `x`: sqrt(Σ(x − m)² / (n − 1) / n), by
// two passes (the mean, then the squares about it), so a large common level
// does not cancel the spread away, on values scaled by a power of two where
// their squares would overflow or underflow. Infinite for fewer than two values; a
// non-finite value gives a non-finite result.
double standard_error_of_mean(std::span<const double> x);

}  // namespace morvik::stats
