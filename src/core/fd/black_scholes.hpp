// Black-Scholes model of one asset on the grid: the coordinate is the log of
// the asset's value, centred on the log of its forward at the pricing time.
#pragma once

#include <string>

#include "core/fd/fd_model.hpp"
#include "core/fd/fd_settings.hpp"

namespace morvik::fd {

struct BlackScholesFd {
  FdSettings settings;
  double vol = 0.0;   // σ, per square-root year
  std::string asset;  // the modelled asset
};

class BlackScholesModel final : public FdModel {
 public:
  explicit BlackScholesModel(const BlackScholesFd& params) : p_(params) {}

  Result<double> grid_offset() const override;
  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const GridView& grid,
                                         ExplicitRows& rows) const override;
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                              const GridView& grid) const override;

 private:
  const BlackScholesFd& p_;
};

}  // namespace morvik::fd
