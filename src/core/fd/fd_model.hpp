// What a finite-difference model supplies to the shared grid engine: where
// the mesher centres the grid, the operator that steps it, and an asset's
// value at an event. One virtual call per step or per event.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/fd/mesher.hpp"
#include "core/fd/operator.hpp"
#include "core/value_vector.hpp"

namespace morvik::fd {

class FdModel {
 public:
  virtual ~FdModel() = default;

  // Constant added to every node coordinate once the grid is laid.
  virtual Result<double> grid_offset() const = 0;

  virtual const FdOperator& step_operator() const = 0;

  // Amount of `quantity` units of asset `name` at event time `t_ms`: one value
  // for every node, or one value per node.
  virtual Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                                      const Mesher& mesher) const = 0;
};

}  // namespace morvik::fd
