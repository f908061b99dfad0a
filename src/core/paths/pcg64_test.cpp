#include "core/paths/pcg64.hpp"

#include "doctest.h"

#include <vector>

namespace morvik {

TEST_CASE("PCG64 steps as NumPy's PCG64 does") {
  // numpy.random.PCG64(12345).state and then its random_raw(3).
  const Pcg64::u128 state = (Pcg64::u128{0x1905e0335aae9634ULL} << 64) | 0x9199b0d09775add5ULL;
  const Pcg64::u128 increment = (Pcg64::u128{0xc9c7353e6e2b1f28ULL} << 64) | 0x7d761f2d4027fae7ULL;
  Pcg64 g(state, increment);
  CHECK(g.next() == 0x3a32b18db2ffc19dULL);
  CHECK(g.next() == 0x51171315c9e4c4deULL);
  CHECK(g.next() == 0xcc2024823444efd9ULL);
}

TEST_CASE("Pcg64Draws gives uniforms strictly inside (0, 1), one output each") {
  // Buffers of every length up to a few jumps, one after another: the
  // four- and sixteen-state fills must continue the stream exactly where
  // they stopped (past 256, the wide fill's buffer of uniforms).
  Pcg64Draws draws(Pcg64(42, 54));
  Pcg64 g(42, 54);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {47, 48, 63, 64, 65, 100, 255, 256, 257, 300, 511, 512, 513, 4099});
  for (std::size_t n : lengths) {
    std::vector<double> u(n);
    REQUIRE(draws.uniforms(u));
    for (double x : u) {
      CHECK(x > 0.0);
      CHECK(x < 1.0);
      CHECK(x == open_uniform(g.next()));
    }
  }
}

}  // namespace morvik
