// The functions the native path sources need four lanes at a time: ln,
// exp, √ and cos/sin of 2πu, each a short polynomial after an exact range
// reduction, within a few units in the last place of libm's (normals_test.cpp)
// and without fused multiply-add, so that both copies of a MORVIK_LANE_CLONES
// loop give the same bits. ln and exp are written once for four lanes or
// one double (the ziggurat's rare steps), exp for eight lanes too (the
// AVX-512 copies): the same operations in the same order, so the same bits
// either way. Included only by the files with those loops (the
// header turns off GCC's note on passing 32-byte vectors, see lanes.hpp).
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "core/lanes.hpp"

namespace morvik::lane_math {

using lanes::Lanes;
using lanes::load;
using lanes::splat;
using lanes::store;
using Bits = std::int64_t __attribute__((vector_size(32)));

// The few steps that differ between four lanes and one double.
[[gnu::always_inline]] inline Bits bits_of(Lanes v) { return reinterpret_cast<Bits>(v); }
[[gnu::always_inline]] inline std::int64_t bits_of(double v) { return std::bit_cast<std::int64_t>(v); }
[[gnu::always_inline]] inline Lanes double_of(Bits b) { return reinterpret_cast<Lanes>(b); }
[[gnu::always_inline]] inline double double_of(std::int64_t b) { return std::bit_cast<double>(b); }
template <class V>
[[gnu::always_inline]] inline V constant(double c) {
  if constexpr (std::is_same_v<V, double>) return c;
  else if constexpr (std::is_same_v<V, Lanes>) return splat(c);
  else return V{c, c, c, c, c, c, c, c};
}
[[gnu::always_inline]] inline Lanes gather(const double* table, Bits j) {
  return Lanes{table[j[0]], table[j[1]], table[j[2]], table[j[3]]};
}
[[gnu::always_inline]] inline double gather(const double* table, std::int64_t j) { return table[j]; }
// The same steps on eight lanes (exp_of for the AVX-512 copies).
using lanes::Wide;
using WideBits = std::int64_t __attribute__((vector_size(64)));
using WideWords = std::uint64_t __attribute__((vector_size(64)));
[[gnu::always_inline]] inline WideBits bits_of(Wide v) { return reinterpret_cast<WideBits>(v); }
[[gnu::always_inline]] inline Wide double_of(WideBits b) { return reinterpret_cast<Wide>(b); }
// table[j] for a table of 64 (exp's), j in [0, 64): four two-register
// shuffles of its 16-entry quarters (held in registers, where AVX-512
// shuffles them in one instruction each) and two selects, instead of eight
// loads put together one by one. Exact, so the same bits as the loads.
[[gnu::always_inline]] inline Wide gather(const double* table, WideBits j) {
  Wide t[8];
  __builtin_memcpy(t, table, sizeof t);
  const Wide a = __builtin_shuffle(t[0], t[1], j), b = __builtin_shuffle(t[2], t[3], j);
  const Wide c = __builtin_shuffle(t[4], t[5], j), d = __builtin_shuffle(t[6], t[7], j);
  const auto m4 = (j & 16) != 0, m5 = (j & 32) != 0;
  return m5 ? (m4 ? d : c) : (m4 ? b : a);
}
[[gnu::always_inline]] inline WideBits logical_shift(WideBits b, int n) {
  return reinterpret_cast<WideBits>(reinterpret_cast<WideWords>(b) >> n);
}
// b >> n for b ≥ 0, by the shift the lanes have.
using Words = std::uint64_t __attribute__((vector_size(32)));
[[gnu::always_inline]] inline Bits logical_shift(Bits b, int n) {
  return reinterpret_cast<Bits>(reinterpret_cast<Words>(b) >> n);
}
[[gnu::always_inline]] inline std::int64_t logical_shift(std::int64_t b, int n) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(b) >> n);
}

constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 in two parts: e·hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kHalfPi = 1.57079632679489661923;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kRound = 6755399441055744.0;  // 1.5·2^52: x + kRound − kRound rounds x to an integer

// ln u for u in (0, 1] (normal doubles: a uniform is at least 2^-54).
// u = m·2^e with m in [√½, √2); ln m = 2 atanh(s), s = (m − 1)/(m + 1),
// |s| < 0.172, by its odd series to s^21 (the next term is under 1e-19).
template <class V>
[[gnu::always_inline]] inline V log_of(V u) {
  const auto bits = bits_of(u);
  const auto mantissa = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
  V m = double_of(mantissa);
  // the biased exponent as a double, without an int64 conversion: 2^52 + be − (2^52 + 1023)
  const auto biased = (bits >> 52) | 0x4330000000000000LL;
  V e = double_of(biased) - constant<V>(4503599627370496.0 + 1023.0);
  const auto big = m > constant<V>(kSqrt2);
  m = big ? m * constant<V>(0.5) : m;
  e = big ? e + constant<V>(1.0) : e;
  const V s = (m - constant<V>(1.0)) / (m + constant<V>(1.0));
  const V s2 = s * s;
  V p = constant<V>(1.0 / 21.0);
  for (double c : {1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0,
                   1.0 / 3.0}) {
    p = p * s2 + constant<V>(c);
  }
  // 2s + 2s·s²·p, the small part first; e·ln 2 in two parts
  const V tail = constant<V>(2.0) * s * s2 * p + e * constant<V>(kLn2Lo);
  return e * constant<V>(kLn2Hi) + (constant<V>(2.0) * s + tail);
}
[[gnu::always_inline]] inline Lanes log_lanes(Lanes u) { return log_of(u); }

// cos and sin of 2π·u for u in [0, 1]: 4u = q + f with q an integer and
// |f| ≤ ½ exactly, x = f·π/2 in [−π/4, π/4], Taylor series to x^15 and
// x^16, then the quadrant q mod 4 swaps and signs them.
[[gnu::always_inline]] inline void cos_sin_lanes(Lanes u, Lanes& c_out, Lanes& s_out) {
  const Lanes four_u = splat(4.0) * u;
  const Lanes q = (four_u + splat(kRound)) - splat(kRound);
  const Lanes x = (four_u - q) * splat(kHalfPi);
  const Lanes x2 = x * x;
  Lanes sp = splat(1.0 / 1307674368000.0);  // 1/15!
  for (double c : {-1.0 / 6227020800.0, 1.0 / 39916800.0, -1.0 / 362880.0, 1.0 / 5040.0, -1.0 / 120.0, 1.0 / 6.0}) {
    sp = sp * x2 + splat(c);
  }
  // the series' signs alternate from +1/6 at x³ down: sin x = x − x³·(1/6 − x²/120 + ...)
  const Lanes sn = x - x * x2 * sp;
  Lanes cp = splat(1.0 / 20922789888000.0);  // 1/16!
  for (double c : {-1.0 / 87178291200.0, 1.0 / 479001600.0, -1.0 / 3628800.0, 1.0 / 40320.0, -1.0 / 720.0,
                   1.0 / 24.0}) {
    cp = cp * x2 + splat(c);
  }
  const Lanes cs = splat(1.0) - x2 * (splat(0.5) - x2 * cp);
  const auto swap = (q == splat(1.0)) | (q == splat(3.0));
  const auto neg_cos = (q == splat(1.0)) | (q == splat(2.0));
  const auto neg_sin = (q == splat(2.0)) | (q == splat(3.0));
  const Lanes c = swap ? sn : cs;
  const Lanes s = swap ? cs : sn;
  c_out = neg_cos ? -c : c;
  s_out = neg_sin ? -s : s;
}

// √ lane by lane: correctly rounded, so the same bits however it is
// compiled (a file built without errno makes it one instruction).
[[gnu::always_inline]] inline Lanes sqrt_lanes(Lanes v) {
  return Lanes{__builtin_sqrt(v[0]), __builtin_sqrt(v[1]), __builtin_sqrt(v[2]), __builtin_sqrt(v[3])};
}

// 2^(j/64) for j = 0 .. 63, each the double nearest the exact value.
inline constexpr double kExp2Sixtyfourths[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

// e^x: x = (64k + j)·ln 2 / 64 + r with |r| ≤ ln 2 / 128 (the multiple
// rounded, r in two parts), e^r by its Taylor series to r^6 (the next term
// is under 3e-20), times the table's 2^(j/64), then 2^k in two factors (so
// that k down to −1077 and up to 1024 keeps normal exponents in each). Below
// −746 the answer is 0, above 710 infinity, NaN stays NaN (its index is
// masked into the table like any other).
template <class V>
[[gnu::always_inline]] inline V exp_of(V x) {
  x = x < constant<V>(-746.0) ? constant<V>(-746.0) : x;
  x = x > constant<V>(710.0) ? constant<V>(710.0) : x;
  const V shifted = x * constant<V>(92.332482616893656768) + constant<V>(kRound);  // 64 / ln 2
  const V n = shifted - constant<V>(kRound);
  // ln 2 / 64 in two parts: n (at most 2^17 in size) times the first is exact
  const V r = (x - n * constant<V>(kLn2Hi / 64.0)) - n * constant<V>(kLn2Lo / 64.0);
  // written out: a loop over a list of coefficients stays a loop in GCC's code
  const V p = (((constant<V>(1.0 / 720.0) * r + constant<V>(1.0 / 120.0)) * r + constant<V>(1.0 / 24.0)) * r +
               constant<V>(1.0 / 6.0)) * r + constant<V>(0.5);
  const V er = r + r * r * p;  // e^r − 1
  // the multiple as an integer: the low bits of `shifted` (1.5·2^52 + n),
  // n = 64k + j, raised by 64·2048 so that k and k/2 come by logical shifts
  // (four lanes have no arithmetic shift of 64-bit integers before AVX-512)
  const auto m = bits_of(shifted) - bits_of(constant<V>(kRound - 64.0 * 2048.0));
  const auto j = m & 63;
  const V t = gather(kExp2Sixtyfourths, j);
  const auto k = logical_shift(m, 6);         // k + 2048
  const auto half = logical_shift(k, 1);      // ⌊k/2⌋ + 1024
  const V s1 = double_of((half + (1023 - 1024)) << 52);
  const V s2 = double_of((k - half + (1023 - 1024)) << 52);
  return (t + t * er) * s1 * s2;
}
[[gnu::always_inline]] inline Lanes exp_lanes(Lanes x) { return exp_of(x); }

}  // namespace morvik::lane_math
