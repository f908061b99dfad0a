/*
 * Turns 32-bit seed words into a pool, the pool into 64-bit words, and four of those into a
 * generator's state and increment. The hashes rely on unsigned arithmetic wrapping. Their
 * constants change with every call, so the order of the loops is part of the result: another order
 * gives another stream.
 */
#include "core/paths/seed_sequence.hpp"

namespace morvik {

namespace {

constexpr std::uint32_t kInitA = 0x43b0d7e5, kMultA = 0x931e8875;
constexpr std::uint32_t kInitB = 0x8b51f9dd, kMultB = 0x58f38ded;
constexpr std::uint32_t kMixLeft = 0xca01f9dd, kMixRight = 0x4973f715;
constexpr unsigned kShift = 16;

struct HashMix {
  std::uint32_t constant = kInitA;
  std::uint32_t operator()(std::uint32_t value) {
    value ^= constant;
    constant *= kMultA;
    value *= constant;
    return value ^ (value >> kShift);
  }
};

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t r = kMixLeft * x - kMixRight * y;
  return r ^ (r >> kShift);
}

}  // namespace

std::vector<std::uint32_t> seed_pool(std::span<const std::uint32_t> words, std::size_t pool_size) {
  std::vector<std::uint32_t> pool(pool_size);
  HashMix hash;
  for (std::size_t i = 0; i < pool_size; ++i) pool[i] = hash(i < words.size() ? words[i] : 0);
  for (std::size_t src = 0; src < pool_size; ++src) {
    for (std::size_t dst = 0; dst < pool_size; ++dst) {
      // Skipping src == dst also skips the hash call, so the constant does not advance there.
      if (src != dst) pool[dst] = mix(pool[dst], hash(pool[src]));
    }
  }
  for (std::size_t src = pool_size; src < words.size(); ++src) {
    for (std::size_t dst = 0; dst < pool_size; ++dst) pool[dst] = mix(pool[dst], hash(words[src]));
  }
  return pool;
}

std::vector<std::uint64_t> seed_state(std::span<const std::uint32_t> pool, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  std::uint32_t constant = kInitB;
  // The pool is read cyclically under a changing constant, so it must not be empty when n > 0: n =
  // 4 on four words reads each twice, and each output gets its low half first.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    std::uint32_t d = pool[i % pool.size()] ^ constant;
    constant *= kMultB;
    d *= constant;
    d ^= d >> kShift;
    out[i / 2] |= static_cast<std::uint64_t>(d) << (i % 2 ? 32 : 0);
  }
  return out;
}

Pcg64 pcg64_from_pool(std::span<const std::uint32_t> pool) {
  const std::vector<std::uint64_t> w = seed_state(pool, 4);
  const Pcg64::u128 seed = (Pcg64::u128{w[0]} << 64) | w[1];
  const Pcg64::u128 sequence = (Pcg64::u128{w[2]} << 64) | w[3];
  // The low bit is set because the generator has its full period only with an odd increment; the
  // shift drops sequence's top bit.
  const Pcg64::u128 increment = (sequence << 1) | 1;
  // From a zero state: one step, the seed added, one more step.
  Pcg64::u128 state = increment;
  state = (state + seed) * Pcg64::kMultiplier + increment;
  return Pcg64(state, increment);
}

}  // namespace morvik
