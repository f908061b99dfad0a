/*
 * Turns buffers of uniforms into normals in place and evaluates scaled exponentials over arrays.
 * Draws flow from normals through box_muller to the paired halves, and from there four at a time
 * through the lane functions. Both loops send their leftovers through those lanes in a padded
 * copy, so a value's bits don't depend on its position or the buffer's length.
 */
#include "core/paths/normals.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/paths/lane_math.hpp"

namespace morvik {

namespace {

using lanes::Lanes;
using lanes::load;
using lanes::splat;
using lanes::store;
using lane_math::cos_sin_lanes;
using lane_math::log_lanes;
using lane_math::sqrt_lanes;

[[gnu::always_inline]] inline void pair_lanes(double* radius, double* angle) {
  // ln u ≤ 0 on (0, 1], so the root is real. The smallest uniform, 2^-54, gives √74.86, a radius
  // of about 8.65, which bounds the normals.
  const Lanes r = sqrt_lanes(splat(-2.0) * log_lanes(load(radius)));
  Lanes c, s;
  cos_sin_lanes(load(angle), c, s);
  store(radius, r * c);
  store(angle, r * s);
}

MORVIK_LANE_CLONES
void box_muller_halves(double* radius, double* angle, std::size_t n) {
  std::size_t k = 0;
  for (; k + lanes::kWidth <= n; k += lanes::kWidth) pair_lanes(radius + k, angle + k);
  if (k < n) {  // the last few through the same lanes, padded with harmless uniforms
    std::array<double, lanes::kWidth> r{0.5, 0.5, 0.5, 0.5}, a{0.5, 0.5, 0.5, 0.5};
    for (std::size_t i = k; i < n; ++i) r[i - k] = radius[i], a[i - k] = angle[i];
    pair_lanes(r.data(), a.data());
    for (std::size_t i = k; i < n; ++i) radius[i] = r[i - k], angle[i] = a[i - k];
  }
}

MORVIK_LANE_CLONES
void affine_exp_lanes(const double* x, double* out, std::size_t n, double a, double b, double scale) {
  std::size_t i = 0;
  const Lanes va = splat(a), vb = splat(b), vscale = splat(scale);
  // Each group is loaded before its results are stored, so out may be x itself; a partial overlap
  // could overwrite inputs not yet read.
  for (; i + lanes::kWidth <= n; i += lanes::kWidth) store(out + i, vscale * lane_math::exp_lanes(va * load(x + i) + vb));
  if (i < n) {
    // Unfilled lanes stay 0 and compute scale · e^b, which is never copied out.
    std::array<double, lanes::kWidth> tail{};
    for (std::size_t k = i; k < n; ++k) tail[k - i] = x[k];
    store(tail.data(), splat(scale) * lane_math::exp_lanes(splat(a) * load(tail.data()) + splat(b)));
    for (std::size_t k = i; k < n; ++k) out[k] = tail[k - i];
  }
}

#if MORVIK_WIDE_LANES
// Eight values at a time where the CPU has AVX-512 (lanes.hpp), the last
// few through the four lanes: the same bits as those alone.
MORVIK_WIDE_TARGET
void affine_exp_wide(const double* x, double* out, std::size_t n, double a, double b, double scale) {
  using lanes::Wide;
  const Wide va = lane_math::constant<Wide>(a), vb = lane_math::constant<Wide>(b);
  const Wide vscale = lane_math::constant<Wide>(scale);
  std::size_t i = 0;
  for (; i + lanes::kWideWidth <= n; i += lanes::kWideWidth) {
    lanes::store(out + i, vscale * lane_math::exp_of(va * lanes::load<lanes::Wide>(x + i) + vb));
  }
  // With n = 21, two wide steps cover 16 values and the other 5 take one group of four and one
  // padded group.
  if (i < n) affine_exp_lanes(x + i, out + i, n - i, a, b, scale);
}
#endif

}  // namespace

void affine_exp(const double* x, double* out, std::size_t n, double a, double b, double scale) {
#if MORVIK_WIDE_LANES
  if (lanes::wide()) return affine_exp_wide(x, out, n, a, b, scale);
#endif
  affine_exp_lanes(x, out, n, a, b, scale);
}

void box_muller(std::span<double> values, double spare) {
  const std::size_t half = values.size() / 2;
  box_muller_halves(values.data(), values.data() + half, half);
  // With 7 values, indices 0 to 2 pair with 3 to 5, and the last pairs with spare; its sine half
  // is dropped.
  if (values.size() % 2) {
    std::array<double, 2> last{values.back(), spare};
    box_muller_halves(&last[0], &last[1], 1);
    values.back() = last[0];
  }
}

Result<void> UniformDraws::normals(std::span<double> out) {
  MORVIK_TRY(uniforms(out));
  double spare = 0.5;
  // The spare is drawn after the buffer, so an odd request uses one uniform more than it returns:
  // splitting 8 normals into 5 and 3 takes 10 uniforms and changes the pairs.
  if (out.size() % 2) MORVIK_TRY(uniforms(std::span<double>(&spare, 1)));
  box_muller(out, spare);
  return {};
}

}  // namespace morvik
