// The PCG64 generator (a 128-bit linear congruential state, XSL-RR output:
// O'Neill's PCG family) as NumPy's PCG64 steps it, inline. The draws then
// cost a multiply and a rotate each instead of a call through the bit
// generator's function pointer, and a stream handed over as NumPy's state
// (state and increment) gives NumPy's own 64-bit outputs, in order: a seed
// means what it means in NumPy.
#pragma once

#include <cstdint>
#include <span>

#include "core/paths/ziggurat.hpp"

namespace morvik {

class Pcg64 {
 public:
  using u128 = unsigned __int128;

  Pcg64(u128 state, u128 increment) : state_(state), increment_(increment) {}

  // The next 64-bit output: the state steps first, then gives its output.
  std::uint64_t next() {
    state_ = state_ * kMultiplier + increment_;
    return output(state_);
  }

  // The output of a state: its halves folded, rotated by its top six bits.
  static std::uint64_t output(u128 state) {
    const auto folded = static_cast<std::uint64_t>(state >> 64) ^ static_cast<std::uint64_t>(state);
    const auto rotation = static_cast<unsigned>(state >> 122);
    return (folded >> rotation) | (folded << ((64u - rotation) & 63u));
  }

  u128 state() const { return state_; }
  u128 increment() const { return increment_; }

  static constexpr u128 kMultiplier = (u128{0x2360ED051FC65DA4ULL} << 64) | 0x4385DF649FCCF645ULL;

 private:
  u128 state_;
  u128 increment_;
};

// A block's draws from its own PCG64 stream.
//
// One step of the state waits on the last (a 128-bit multiply, several
// cycles), so a buffer is filled from four states at once, each jumping
// four steps: s ← A⁴s + c(A³ + A² + A + 1); where the CPU has AVX-512,
// from sixteen states in vectors, each jumping sixteen. The outputs are the
// stream's own, in its order.
class Pcg64Draws final : public BitsDraws {
 public:
  explicit Pcg64Draws(Pcg64 generator, NormalMethod method = NormalMethod::box_muller);

 protected:
  void fill_bits(std::span<std::uint64_t> out) override;
  void fill_uniforms(std::span<double> out) override;

 private:
  template <class T, class Convert>
  void fill(std::span<T> out, Convert convert);

  Pcg64 generator_;
  Pcg64::u128 jump_multiplier_;  // A⁴
  Pcg64::u128 jump_increment_;   // c(A³ + A² + A + 1)
  Pcg64::u128 wide_multiplier_;  // A¹⁶, for sixteen states where the CPU has AVX-512
  Pcg64::u128 wide_increment_;   // c(A¹⁵ + ... + A + 1)
};

}  // namespace morvik
