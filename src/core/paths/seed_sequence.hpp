// NumPy's SeedSequence and PCG64 seeding, written from their published
// algorithm (O'Neill's seed_seq hashing): the words of a seed's entropy and
// spawn key make a pool, the pool gives the generator's four 64-bit words,
// and those set a PCG64 as NumPy sets it. Each block of paths then gets its
// stream without a Python object per block, and the stream is the one
// `numpy.random.PCG64(SeedSequence(entropy, spawn_key=...))` draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/paths/pcg64.hpp"

namespace morvik {

// The mixed pool of `pool_size` words from the entropy's words (with the
// spawn key's words after them, the entropy padded to the pool's size first).
std::vector<std::uint32_t> seed_pool(std::span<const std::uint32_t> words, std::size_t pool_size);

// The 64-bit words the pool generates (generate_state(n, uint64)).
std::vector<std::uint64_t> seed_state(std::span<const std::uint32_t> pool, std::size_t n);

// A PCG64 seeded from a pool as NumPy seeds it: state and increment from the
// pool's first four 64-bit words.
Pcg64 pcg64_from_pool(std::span<const std::uint32_t> pool);

}  // namespace morvik
