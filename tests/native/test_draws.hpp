// Draws for the native path sources' tests: one xorshift stream per block,
// and a buffer of prepared normals read in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/paths/normals.hpp"

namespace morvik::testing {

class XorshiftDraws final : public UniformDraws {
 public:
  explicit XorshiftDraws(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  Result<void> uniforms(std::span<double> out) override {
    for (double& x : out) {
      s_ ^= s_ << 13, s_ ^= s_ >> 7, s_ ^= s_ << 17;
      x = (static_cast<double>(s_ >> 11) + 0.5) * 0x1p-53;
    }
    return {};
  }

 private:
  std::uint64_t s_;
};

// One stream per block, seeded by `seed` and the block.
struct BlockStreams {
  std::vector<std::unique_ptr<Draws>> owned;
  std::vector<Draws*> draws;
  BlockStreams(std::size_t blocks, std::uint64_t seed) {
    for (std::size_t b = 0; b < blocks; ++b) {
      owned.push_back(std::make_unique<XorshiftDraws>(seed * 1000 + b));
      draws.push_back(owned.back().get());
    }
  }
};

}  // namespace morvik::testing
