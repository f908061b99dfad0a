// The value source of `backtest_csv`: the base asset is worth 1, every other
// asset 100, at every time. It reads no file.
#pragma once

#include <string>

#include "core/engine/sources.hpp"

namespace morvik {

class ConstantValueSource final : public ValueSource {
 public:
  explicit ConstantValueSource(std::string base) : base_(std::move(base)) {}
  Result<double> value_at(std::string_view asset, std::int64_t) override {
    return asset == base_ ? 1.0 : value_;
  }

 private:
  std::string base_;
  double value_ = 100.0;
};

}  // namespace morvik
