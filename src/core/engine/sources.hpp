// The seam through which the backtest engine asks the caller's world for
// observed values. The adapter implements it with Python calls; tests and
// benchmarks may implement it in C++. (The Monte Carlo engine's path source
// is core/paths/path_source.hpp.)
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

// Observed values for backtests.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual Result<double> value_at(std::string_view asset, std::int64_t time_ms) = 0;
};

}  // namespace morvik
