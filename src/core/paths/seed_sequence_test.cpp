#include "core/paths/seed_sequence.hpp"

#include "doctest.h"

namespace morvik {

TEST_CASE("a seed's pool and PCG64 stream are NumPy's") {
  // numpy.random.SeedSequence(5, spawn_key=(0, 1, 3)): its pool, then the
  // first outputs of numpy.random.PCG64 on it. The entropy's one word is
  // padded to the pool's four before the spawn key's words.
  const std::uint32_t words[] = {5, 0, 0, 0, 0, 1, 3};
  const auto pool = seed_pool(words, 4);
  CHECK(pool == std::vector<std::uint32_t>{0x655ff1ae, 0x1fa419fc, 0x9a08b5ff, 0x705cdfe9});
  Pcg64 g = pcg64_from_pool(pool);
  CHECK(g.next() == 0xd3f257303075a283ULL);
  CHECK(g.next() == 0x9444a03e2e7717ecULL);
}

}  // namespace morvik
