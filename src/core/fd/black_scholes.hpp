// Black-Scholes model of one asset on the grid: the coordinate is the log of
// the asset's value, centred on the log of its forward at the pricing time;
// the operator is BlackScholesOperator.
#pragma once

#include <vector>

#include "core/fd/black_scholes_operator.hpp"
#include "core/fd/fd_model.hpp"

namespace morvik::fd {

class BlackScholesModel final : public FdModel {
 public:
  explicit BlackScholesModel(const BlackScholesFd& params) : p_(params), operator_(params) {}

  Result<double> grid_offset() const override;
  const FdOperator& step_operator() const override { return operator_; }
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                              const Mesher& mesher) const override;

 private:
  const BlackScholesFd& p_;
  BlackScholesOperator operator_;
  // e^y at every node of the last mesher asked about: an exercise at every
  // step would otherwise take one exp per node and date, more than the
  // rollback itself. One model serves one run, on one thread.
  mutable std::vector<double> spots_;
  mutable const double* spots_for_ = nullptr;
};

// The modelled asset's value at every node: e^y at the node whose coordinate
// is y, at any time. The package's grid Greeks read the same values
// (morvik._rules).
std::vector<double> node_spots(const Mesher& mesher);

}  // namespace morvik::fd
