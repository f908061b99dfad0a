// The standard normal distribution, as every closed form of the engine and
// the package reads it.
#pragma once

namespace morvik::models {

// Φ(x) through erfc: accurate far in the lower tail, where 1 − Φ(−x) would
// have cancelled to 0; the relative error grows only as x²·ε there (the
// rounding of x/√2), so Φ(−30) ≈ 4.9e-198 keeps 12 digits.
double normal_cdf(double x);

}  // namespace morvik::models
