// Market data of one pricing call: the base (numeraire) asset and one curve
// per asset. Curve times are year fractions from the pricing time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/market/asset_curve.hpp"
#include "core/named_map.hpp"

namespace morvik {

inline constexpr double kMillisPerYear = 3.1536e10;

// (t_ms - origin_ms) as a year fraction of 365 days.
inline double year_fraction(std::int64_t t_ms, std::int64_t origin_ms) {
  std::int64_t diff = 0;
  // Times far apart (one near each end of the 64-bit range) do not fit a
  // signed difference; their double difference is then the best answer.
  if (__builtin_sub_overflow(t_ms, origin_ms, &diff)) {
    return (static_cast<double>(t_ms) - static_cast<double>(origin_ms)) / kMillisPerYear;
  }
  return static_cast<double>(diff) / kMillisPerYear;
}

// Remembers where the previous look-up on one curve landed, so that a walk
// forwards in time finds its interval in amortised constant time. One cursor
// per curve and walk; a fresh cursor is always valid.
struct CurveCursor {
  std::size_t interval = 0;
};

// A cursor for the forward look-ups of one walk: remembers the last asset
// name and its curve, so that a run of events on one asset skips the hash
// look-up, and the interval on that curve.
struct ForwardCursor {
  std::string name;
  const AssetCurve* curve = nullptr;
  CurveCursor position;
};

class Dataset {
 public:
  using AssetMap = std::unordered_map<std::string, AssetCurve, NameHash, std::equal_to<>>;

  Dataset(std::string base, AssetMap assets);
  // The base curve is found once; moving keeps the map's nodes (and so the
  // pointer to it) in place, copying would not.
  Dataset(Dataset&&) noexcept = default;
  Dataset& operator=(Dataset&&) noexcept = default;
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  // A copy on purpose (one dataset read once, priced for many contracts,
  // each model owning its own), with its own base-curve pointer.
  Dataset clone() const { return Dataset(base_, assets_); }

  const std::string& base() const { return base_; }
  const AssetCurve* find(std::string_view name) const;

  // Forward value of an asset at t; 1.0 for the base asset.
  Result<double> forward_value(std::string_view name, double t) const;
  Result<double> forward_value(std::string_view name, double t, ForwardCursor& cursor) const;
  // Discount factor from the pricing time to t, from the base asset's curve.
  Result<double> discount_factor(double t) const;
  Result<double> discount_factor(double t, CurveCursor& cursor) const;
  // Average rate of an asset's curve (the base curve unchanged) between t1 and t2.
  Result<double> asset_rate(std::string_view name, double t1, double t2) const;
  // Average rate of the discount curve between t1 and t2.
  Result<double> discount_rate(double t1, double t2) const;

 private:
  template <class LogValue>
  Result<double> discount_factor_with(double t, LogValue&& log_value) const;

  std::string base_;
  AssetMap assets_;
  const AssetCurve* base_curve_ = nullptr;  // null when BASE has no curve
};

}  // namespace morvik
