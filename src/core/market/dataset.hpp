// Market data of one pricing call: the base (numeraire) asset and one curve
// per asset. Curve times are year fractions from the pricing time.
//
// CONTRACT: the interface below is what the models use; the implementation
// (asset_curve.cpp, dataset.cpp) belongs to the market-data work.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/named_map.hpp"

namespace morvik {

inline constexpr double kMillisPerYear = 3.1536e10;

// (t_ms - origin_ms) as a year fraction of 365 days.
inline double year_fraction(std::int64_t t_ms, std::int64_t origin_ms) {
  return static_cast<double>(t_ms - origin_ms) / kMillisPerYear;
}

enum class CurveKind { Forwards, ZeroRates };

class AssetCurve;  // defined in asset_curve.hpp

class Dataset {
 public:
  const std::string& base() const;
  Result<double, ModelError> forward_value(std::string_view name, double t) const;
  Result<double, ModelError> discount_factor(double t) const;
  Result<double, ModelError> asset_rate(std::string_view name, double t1, double t2) const;
  Result<double, ModelError> discount_rate(double t1, double t2) const;
};

}  // namespace morvik
