// Normals prepared in advance for every path and step (a low-discrepancy
// set in Brownian-bridge order), read by one block of paths: each call
// gives the next grid interval's normals of the block's paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/paths/draws.hpp"

namespace morvik {

class PreparedDraws final : public Draws {
 public:
  // `data` is laid out (intervals, factors, paths) and outlives the draws;
  // the block is paths [first, first + size).
  PreparedDraws(const double* data, std::size_t intervals, std::size_t factors, std::size_t paths, std::size_t first,
                std::size_t size)
      : data_(data), intervals_(intervals), factors_(factors), paths_(paths), first_(first), size_(size) {}

  Result<void> uniforms(std::span<double>) override {
    return fail(Error("prepared normals give no uniforms"));
  }
  // out holds factors × size values: factor f's normals of the block's paths at out[f·size ...].
  Result<void> normals(std::span<double> out) override {
    if (next_ >= intervals_) return fail(Error("the prepared normals are used up: a step past the last prepared time"));
    if (out.size() != factors_ * size_) return fail(Error("the prepared normals are laid out for another block"));
    for (std::size_t f = 0; f < factors_; ++f) {
      const double* row = data_ + (next_ * factors_ + f) * paths_ + first_;
      std::copy(row, row + size_, out.data() + f * size_);
    }
    ++next_;
    return {};
  }

 private:
  const double* data_;
  std::size_t intervals_, factors_, paths_, first_, size_;
  std::size_t next_ = 0;
};

}  // namespace morvik
