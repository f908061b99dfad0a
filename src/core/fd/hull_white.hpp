// One-factor Hull-White model on the grid: the mesher is centred on x = 0,
// the operator is HullWhiteOperator, and every asset is worth its forward.
#pragma once

#include "core/fd/fd_model.hpp"
#include "core/fd/hull_white_operator.hpp"

namespace morvik::fd {

class HullWhiteModel final : public FdModel {
 public:
  explicit HullWhiteModel(const HullWhiteFd& params) : p_(params), operator_(params) {}

  Result<double> grid_offset() const override { return 0.0; }
  const FdOperator& step_operator() const override { return operator_; }
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                              const Mesher& mesher) const override;

 private:
  const HullWhiteFd& p_;
  HullWhiteOperator operator_;
};

}  // namespace morvik::fd
