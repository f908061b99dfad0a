#include "core/paths/ziggurat.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/paths/lane_math.hpp"
#include "core/paths/pcg64.hpp"

#include "core/paths/wide_intrinsics.hpp"

namespace morvik {

namespace {

using lanes::Lanes;
using lanes::load;
using lanes::splat;
using lanes::store;
using Words = std::uint64_t __attribute__((vector_size(32)));

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::uint64_t kOne = 0x3ff0000000000000ULL;  // the bits of 1.0
constexpr std::uint64_t kLayerBits = kZigguratLayers - 1;
static_assert(kZigguratLayers == 256, "the fast path reads a layer as an output's low byte");
// Outputs taken from the generator at a time for the ziggurat.
constexpr std::size_t kChunk = 512;

// The core's own e^x and ln x on one value (the lanes' polynomials: the
// same bits as in any loop, and no libm).
double exp_of(double x) { return lane_math::exp_of(x); }
double ln_of(double x) { return lane_math::log_of(x); }
double density(double x) { return exp_of(-0.5 * x * x); }

// [0, 1) on a 2^-52 lattice from an output's top 52 bits, exactly (1 + u, less 1).
double unit_of(std::uint64_t bits) { return std::bit_cast<double>((bits >> 12) | kOne) - 1.0; }
// x with the sign of the output's bit 8.
double signed_by(std::uint64_t bits, double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((bits << 55) & kSign));
}

// ∫_r^∞ f = f(r)·R(r), R Mills' ratio 1/(r + 1/(r + 2/(r + 3/(r + ...)))),
// summed from deep enough that more terms change no digit for r near 3.65.
double mills_ratio(double r) {
  double t = r;
  for (int k = 300; k >= 1; --k) t = r + k / t;
  return 1.0 / t;
}

// The layers' edges for a trial r: false when they reach the top before the
// last layer (r too small).
bool layers_for(double r, ZigguratTables& t) {
  t.r = r;
  const double fr = density(r);
  t.area = fr * (r + mills_ratio(r));
  t.x[0] = t.area / fr;
  t.x[1] = r;
  t.f[1] = fr;
  for (std::size_t i = 1; i + 1 < kZigguratLayers; ++i) {
    const double top = t.area / t.x[i] + t.f[i];
    if (!(top < 1.0)) return false;
    t.x[i + 1] = std::sqrt(-2.0 * ln_of(top));
    t.f[i + 1] = density(t.x[i + 1]);
  }
  return true;
}

// Above the last layer's top, v / x[255] + f(x[255]) − 1: the root r makes it 0.
double overshoot(const ZigguratTables& t) {
  const std::size_t last = kZigguratLayers - 1;
  return t.area / t.x[last] + t.f[last] - 1.0;
}

// The fast path over outputs bits[0, m): the normal of each output in turn
// while it lies under its layer's inner edge. Returns how many (the first
// output outside, or the last few of fewer than four, are left). A layer's
// edge and the next one lie side by side: one 16-byte load a lane.
MORVIK_LANE_CLONES
std::size_t inner_normals(const std::uint64_t* bits, std::size_t m, double* out, const double* x) {
  using Pair = double __attribute__((vector_size(16)));
  const auto pair = [x](std::uint64_t j) {
    Pair p;
    __builtin_memcpy(&p, x + j, sizeof p);
    return p;
  };
  std::size_t k = 0;
  for (; k + lanes::kWidth <= m; k += lanes::kWidth) {
    Words b;
    __builtin_memcpy(&b, bits + k, sizeof b);
    const Lanes u = reinterpret_cast<Lanes>((b >> 12) | kOne) - splat(1.0);
    // the layers straight from memory (an output's low byte), not out of the vector
    const auto layer = [bits, k](std::size_t l) { return static_cast<std::uint8_t>(bits[k + l]); };
    const Lanes even = __builtin_shufflevector(pair(layer(0)), pair(layer(2)), 0, 1, 2, 3);
    const Lanes odd = __builtin_shufflevector(pair(layer(1)), pair(layer(3)), 0, 1, 2, 3);
    const Lanes width = __builtin_shufflevector(even, odd, 0, 4, 2, 6);  // x[j]
    const Lanes edge = __builtin_shufflevector(even, odd, 1, 5, 3, 7);   // x[j + 1]
    const Lanes z = u * width;
    store(out + k, reinterpret_cast<Lanes>(reinterpret_cast<Words>(z) ^ ((b << 55) & kSign)));
    // the lanes past a rejected one are written over later
    const auto ok = z < edge;
    if (!(ok[0] & ok[1] & ok[2] & ok[3])) return k + (!ok[0] ? 0 : !ok[1] ? 1 : !ok[2] ? 2 : 3);
  }
  return k;
}

#if MORVIK_WIDE_LANES
// The same fast path eight outputs at a time where the CPU has AVX-512
// (lanes.hpp), a layer's two edges in one load as on four lanes; the last few
// (fewer than eight) through the four lanes. The same operations on each
// output, so the same normals, and the same count left; a gather of the
// edges instead was slower on this CPU.
MORVIK_WIDE_TARGET inline __m512d four_pairs(__m128d a, __m128d b, __m128d c, __m128d d) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1)),
                            _mm256_insertf128_pd(_mm256_castpd128_pd256(c), d, 1), 1);
}

MORVIK_WIDE_TARGET
std::size_t inner_normals_wide(const std::uint64_t* bits, std::size_t m, double* out, const double* x) {
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(kSign));
  const __m512i one = _mm512_set1_epi64(static_cast<long long>(kOne));
  std::size_t k = 0;
  for (; k + lanes::kWideWidth <= m; k += lanes::kWideWidth) {
    const __m512i b = _mm512_loadu_si512(bits + k);
    const __m512d u = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(b, 12), one)),
                                    _mm512_set1_pd(1.0));
    // a layer's edge and the next side by side: one 16-byte load a lane,
    // the layers straight from memory (an output's low byte)
    const auto pair = [x, bits, k](std::size_t l) {
      return _mm_loadu_pd(x + static_cast<std::uint8_t>(bits[k + l]));
    };
    const __m512d lo4 = four_pairs(pair(0), pair(1), pair(2), pair(3));
    const __m512d hi4 = four_pairs(pair(4), pair(5), pair(6), pair(7));
    const __m512d width = _mm512_permutex2var_pd(lo4, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi4);  // x[j]
    const __m512d edge = _mm512_permutex2var_pd(lo4, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), hi4);   // x[j + 1]
    const __m512d z = _mm512_mul_pd(u, width);
    const __m512i signs = _mm512_and_si512(_mm512_slli_epi64(b, 55), sign);
    _mm512_storeu_pd(out + k, _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(z), signs)));
    // the lanes past a rejected one are written over later
    const __mmask8 outside = _mm512_cmp_pd_mask(z, edge, _CMP_NLT_UQ);
    if (outside != 0) return k + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return k + inner_normals(bits + k, m - k, out + k, x);
}
#endif

}  // namespace

ZigguratTables make_ziggurat_tables() {
  // r by bisection: the top layer's area v exactly when the last layer ends at 1.
  double lo = 3.0, hi = 4.5;
  ZigguratTables t;
  for (;;) {
    const double mid = 0.5 * (lo + hi);
    if (mid == lo || mid == hi) break;
    if (!layers_for(mid, t) || overshoot(t) > 0.0) lo = mid;
    else hi = mid;
  }
  layers_for(hi, t);
  t.x[kZigguratLayers] = 0.0;
  t.f[kZigguratLayers] = 1.0;
  t.f[0] = t.f[1];  // the base strip's top, never read for a wedge
  return t;
}

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = make_ziggurat_tables();
  return tables;
}

void BitsDraws::fill_uniforms(std::span<double> out) {
  std::array<std::uint64_t, 256> bits;
  for (std::size_t i = 0; i < out.size(); i += bits.size()) {
    const std::size_t n = std::min(bits.size(), out.size() - i);
    fill_bits(std::span(bits.data(), n));
    for (std::size_t k = 0; k < n; ++k) out[i + k] = open_uniform(bits[k]);
  }
}

Result<void> BitsDraws::uniforms(std::span<double> out) {
  std::size_t i = 0;
  for (; i < out.size() && used_ < bits_.size(); ++i) out[i] = open_uniform(bits_[used_++]);
  if (i < out.size()) fill_uniforms(out.subspan(i));
  return {};
}

void BitsDraws::refill() {
  bits_.resize(kChunk);
  fill_bits(bits_);
  used_ = 0;
}

double BitsDraws::one_normal(const ZigguratTables& t) {
  for (;;) {
    const std::uint64_t bits = take();
    const std::size_t j = bits & kLayerBits;
    const double u = unit_of(bits);
    const double z = u * t.x[j];
    if (z < t.x[j + 1]) return signed_by(bits, z);
    if (j == 0) {
      // Past r: Marsaglia's tail, r + a with a from e^(−ra) kept with chance e^(−a²/2).
      for (;;) {
        const double a = -ln_of(open_uniform(take())) / t.r;
        const double c = -ln_of(open_uniform(take()));
        if (c + c >= a * a) return signed_by(bits, t.r + a);
      }
    }
    // In the wedge beside the curve: a height across the layer, kept under f.
    const double y = t.f[j] + unit_of(take()) * (t.f[j + 1] - t.f[j]);
    if (y < density(z)) return signed_by(bits, z);
  }
}

Result<void> BitsDraws::normals(std::span<double> out) {
  if (method_ == NormalMethod::box_muller) return UniformDraws::normals(out);
  const ZigguratTables& t = ziggurat_tables();
  const std::size_t n = out.size();
  std::size_t i = 0;
  while (i < n) {
    if (used_ == bits_.size()) refill();
    const std::size_t m = std::min(n - i, bits_.size() - used_);
#if MORVIK_WIDE_LANES
    const std::size_t k = lanes::wide() ? inner_normals_wide(bits_.data() + used_, m, out.data() + i, t.x.data())
                                        : inner_normals(bits_.data() + used_, m, out.data() + i, t.x.data());
#else
    const std::size_t k = inner_normals(bits_.data() + used_, m, out.data() + i, t.x.data());
#endif
    i += k;
    used_ += k;
    // a group with one output outside its inner edge, or the last few: one at a time
    if (i < n) out[i++] = one_normal(t);
  }
  return {};
}

}  // namespace morvik
