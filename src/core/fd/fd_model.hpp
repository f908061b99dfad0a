// What a finite-difference model supplies to the shared grid engine: where the
// grid sits, B's diagonals for one step, and an asset's value at an event.
// One virtual call per step or per event; the per-node work runs inside the
// model's own loops.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/fd/tridiagonal.hpp"
#include "core/value_vector.hpp"

namespace morvik::fd {

// What a model sees of the grid.
struct GridView {
  std::span<const double> nodes;  // descending coordinates, node 0 at the top edge
  double dx;                      // node spacing, MAX_X / N_X
};

class FdModel {
 public:
  virtual ~FdModel() = default;

  // Constant added to every node coordinate once the grid is laid.
  virtual Result<double> grid_offset() const = 0;

  // Fills B's diagonals (rows.n = number of nodes) for the step from grid
  // time `from_ms` back to the earlier `to_ms`.
  virtual Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const GridView& grid,
                                                 ExplicitRows& rows) const = 0;

  // Amount of `quantity` units of asset `name` at event time `t_ms`: one value
  // for every node, or one value per node.
  virtual Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                                      const GridView& grid) const = 0;
};

}  // namespace morvik::fd
