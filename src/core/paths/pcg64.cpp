#include "core/paths/pcg64.hpp"

namespace morvik {

Pcg64Draws::Pcg64Draws(Pcg64 generator, NormalMethod method) : BitsDraws(method), generator_(generator) {
  const Pcg64::u128 a = Pcg64::kMultiplier, c = generator.increment();
  jump_multiplier_ = a * a * a * a;
  jump_increment_ = c * (a * a * a + a * a + a + 1);
}

template <class T, class Convert>
void Pcg64Draws::fill(std::span<T> out, Convert convert) {
  const Pcg64::u128 a = Pcg64::kMultiplier, c = generator_.increment();
  Pcg64::u128 s = generator_.state();
  const std::size_t n = out.size();
  std::size_t i = 0;
  if (n >= 8) {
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
