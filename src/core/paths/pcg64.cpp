#include "core/paths/pcg64.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/lanes.hpp"

#include "core/paths/wide_intrinsics.hpp"

namespace morvik {

namespace {

#if MORVIK_WIDE_LANES
// Sixteen states, their high and low halves, stepped together: a 128-bit
// multiply of eight states takes four 32×32 → 64 and two 64 × 64 → 64
// multiplies of a vector, where one state alone waits on three scalar
// multiplies. The outputs are integers, so they are the stream's own bits
// on any CPU.
struct WideStates {
  std::array<std::uint64_t, 16> hi, lo;
};

// The output of eight states: their halves folded, rotated by the top six bits.
MORVIK_WIDE_TARGET inline __m512i wide_output(__m512i hi, __m512i lo) {
  return _mm512_rorv_epi64(_mm512_xor_si512(hi, lo), _mm512_srli_epi64(hi, 58));
}

// s ← m·s + k mod 2^128 on eight states: the low halves' full product from
// 32-bit quarters, the cross products' low halves added to its top.
struct WideJump {
  __m512i m_lo, m_lo_top, m_hi, k_lo, k_hi;
};
MORVIK_WIDE_TARGET inline void wide_step(const WideJump& j, __m512i& hi, __m512i& lo) {
  const __m512i low32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i lo_top = _mm512_srli_epi64(lo, 32);
  const __m512i p00 = _mm512_mul_epu32(lo, j.m_lo);
  const __m512i p01 = _mm512_mul_epu32(lo, j.m_lo_top);
  const __m512i p10 = _mm512_mul_epu32(lo_top, j.m_lo);
  const __m512i p11 = _mm512_mul_epu32(lo_top, j.m_lo_top);
  const __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(p00, 32), _mm512_and_si512(p01, low32)),
                                       _mm512_and_si512(p10, low32));
  const __m512i top = _mm512_add_epi64(_mm512_add_epi64(p11, _mm512_srli_epi64(p01, 32)),
                                       _mm512_add_epi64(_mm512_srli_epi64(p10, 32), _mm512_srli_epi64(mid, 32)));
  const __m512i product_lo = _mm512_or_si512(_mm512_slli_epi64(mid, 32), _mm512_and_si512(p00, low32));
  const __m512i cross = _mm512_add_epi64(_mm512_mullo_epi64(lo, j.m_hi), _mm512_mullo_epi64(hi, j.m_lo));
  const __m512i new_lo = _mm512_add_epi64(product_lo, j.k_lo);
  const __mmask8 carry = _mm512_cmplt_epu64_mask(new_lo, product_lo);
  const __m512i new_hi = _mm512_add_epi64(_mm512_add_epi64(top, cross), j.k_hi);
  hi = _mm512_mask_add_epi64(new_hi, carry, new_hi, _mm512_set1_epi64(1));
  lo = new_lo;
}

// `rounds` rounds of the sixteen states' outputs into out[16r + l], each
// state jumping s ← m·s + k between rounds (before the first too when
// `jump_first`, not after the last): the states end as the last outputs'.
MORVIK_WIDE_TARGET
void wide_outputs(WideStates& st, Pcg64::u128 m, Pcg64::u128 k, std::uint64_t* out, std::size_t rounds,
                  bool jump_first) {
  const auto splat = [](Pcg64::u128 v, int shift) {
    return static_cast<long long>(static_cast<std::uint64_t>(v >> shift));
  };
  WideJump j;
  j.m_lo = _mm512_set1_epi64(splat(m, 0));
  j.m_lo_top = _mm512_set1_epi64(splat(m, 32) & 0xffffffffLL);
  j.m_hi = _mm512_set1_epi64(splat(m, 64));
  j.k_lo = _mm512_set1_epi64(splat(k, 0));
  j.k_hi = _mm512_set1_epi64(splat(k, 64));
  __m512i hi0 = _mm512_loadu_si512(st.hi.data()), lo0 = _mm512_loadu_si512(st.lo.data());
  __m512i hi1 = _mm512_loadu_si512(st.hi.data() + 8), lo1 = _mm512_loadu_si512(st.lo.data() + 8);
  if (jump_first) {
    wide_step(j, hi0, lo0);
    wide_step(j, hi1, lo1);
  }
  for (std::size_t r = 0;; ++r) {
    _mm512_storeu_si512(out + 16 * r, wide_output(hi0, lo0));
    _mm512_storeu_si512(out + 16 * r + 8, wide_output(hi1, lo1));
    if (r + 1 == rounds) break;
    wide_step(j, hi0, lo0);
    wide_step(j, hi1, lo1);
  }
  _mm512_storeu_si512(st.hi.data(), hi0);
  _mm512_storeu_si512(st.lo.data(), lo0);
  _mm512_storeu_si512(st.hi.data() + 8, hi1);
  _mm512_storeu_si512(st.lo.data() + 8, lo1);
}
#endif

}  // namespace

Pcg64Draws::Pcg64Draws(Pcg64 generator, NormalMethod method) : BitsDraws(method), generator_(generator) {
  const Pcg64::u128 a = Pcg64::kMultiplier, c = generator.increment();
  jump_multiplier_ = a * a * a * a;
  jump_increment_ = c * (a * a * a + a * a + a + 1);
  // A¹⁶ and c(A¹⁵ + ... + A + 1), for the sixteen states of the wide fill
  wide_multiplier_ = 1;
  wide_increment_ = 0;
  for (int j = 0; j < 16; ++j) {
    wide_increment_ = wide_increment_ * a + c;
    wide_multiplier_ = wide_multiplier_ * a;
  }
}

template <class T, class Convert>
void Pcg64Draws::fill(std::span<T> out, Convert convert) {
  const Pcg64::u128 a = Pcg64::kMultiplier, c = generator_.increment();
  Pcg64::u128 s = generator_.state();
  const std::size_t n = out.size();
  std::size_t i = 0;
#if MORVIK_WIDE_LANES
  if (n >= 32 && lanes::wide()) {
    // sixteen states, the stream's next sixteen, each jumping sixteen steps
    WideStates st;
    Pcg64::u128 t = s;
    for (std::size_t l = 0; l < 16; ++l) {
      t = t * a + c;
      st.hi[l] = static_cast<std::uint64_t>(t >> 64);
      st.lo[l] = static_cast<std::uint64_t>(t);
    }
    const std::size_t rounds = n / 16;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      wide_outputs(st, wide_multiplier_, wide_increment_, out.data(), rounds, false);
    } else {
      // sixteen rounds at a time through a small buffer
      std::array<std::uint64_t, 256> bits;
      for (std::size_t r = 0; r < rounds; r += 16) {
        const std::size_t now = std::min<std::size_t>(16, rounds - r);
        wide_outputs(st, wide_multiplier_, wide_increment_, bits.data(), now, r > 0);
        for (std::size_t q = 0; q < 16 * now; ++q) out[16 * r + q] = convert(bits[q]);
      }
    }
    i = 16 * rounds;
    // the last state used: the sixteenth of the last round
    s = (Pcg64::u128{st.hi[15]} << 64) | st.lo[15];
  }
#endif
  if (i == 0 && n >= 8) {
    Pcg64::u128 s0 = s * a + c;
    Pcg64::u128 s1 = s0 * a + c;
    Pcg64::u128 s2 = s1 * a + c;
    Pcg64::u128 s3 = s2 * a + c;
    const Pcg64::u128 m = jump_multiplier_, k = jump_increment_;
    for (; i + 4 <= n; i += 4) {
      out[i] = convert(Pcg64::output(s0));
      out[i + 1] = convert(Pcg64::output(s1));
      out[i + 2] = convert(Pcg64::output(s2));
      out[i + 3] = convert(Pcg64::output(s3));
      s = s3;
      s0 = s0 * m + k;
      s1 = s1 * m + k;
      s2 = s2 * m + k;
      s3 = s3 * m + k;
    }
  }
  for (; i < n; ++i) {
    s = s * a + c;
    out[i] = convert(Pcg64::output(s));
  }
  generator_ = Pcg64(s, c);
}

void Pcg64Draws::fill_bits(std::span<std::uint64_t> out) {
  fill(out, [](std::uint64_t bits) { return bits; });
}

void Pcg64Draws::fill_uniforms(std::span<double> out) {
  fill(out, [](std::uint64_t bits) { return open_uniform(bits); });
}

}  // namespace morvik
