// Standard normals from uniforms, a buffer at a time: the Box-Muller
// transform, on four lanes with the core's own logarithm and sine/cosine.
//
// Box-Muller is branch-free: every uniform makes exactly one normal, so a
// block of paths always consumes the same count of its stream. The raw
// native paths keep it as their default for that; the package's simulators
// draw by the ziggurat (ziggurat.hpp), faster, whose count of outputs per
// normal varies and which therefore reads each block's stream in order.
// Its two functions are cheap polynomials after an exact range reduction.
//
// The polynomials are within a few units in the last place of the libm
// functions (normals_test.cpp) and use no fused multiply-add, so every
// machine gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/paths/draws.hpp"

namespace morvik {

// Uniforms on the open interval (0, 1) from a 64-bit output: its top 53 bits
// and a half, so neither 0 nor 1 comes out (the logarithm of Box-Muller
// needs u > 0).
inline double open_uniform(std::uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53; }

// Turns the uniforms on (0, 1) in `values` into standard normals in place.
// With n = values.size() even, the first half are the radii's uniforms and
// the second half the angles': values[k] = r_k cos θ_k and
// values[k + n/2] = r_k sin θ_k, r_k = √(−2 ln u_k), θ_k = 2π u_{k+n/2}.
// An odd n takes the last value from `spare`, a second uniform beside it.
void box_muller(std::span<double> values, double spare);

// out[i] = scale · e^(a·x[i] + b) for i < n (out may be x): the paths'
// values and discount factors, four lanes at a time.
void affine_exp(const double* x, double* out, std::size_t n, double a, double b, double scale);

// A Draws whose normals come from its own uniforms by box_muller: a
// generator of uniforms implements `uniforms` alone.
class UniformDraws : public Draws {
 public:
  Result<void> normals(std::span<double> out) override;
};

}  // namespace morvik
