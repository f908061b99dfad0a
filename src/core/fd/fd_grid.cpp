/*
 * Lays the nodes, then carries the Ledger's tracks back in time, at most one solve per call, with
 * the grid time recording how far they have come.
 */
#include "core/fd/fd_grid.hpp"

#include "core/market/dataset.hpp"

namespace morvik::fd {

FdGrid::FdGrid(std::size_t m, double dx, std::int64_t start_ms)
    : ledger_(m), nodes_(m), time_(start_ms), dx_(dx), lower_(m), diag_(m), upper_(m), multiplier_(m), pivot_(m) {}

Result<FdGrid> FdGrid::build(std::uint64_t n_x, double max_x, std::int64_t start_ms,
                                         const FdModel& model) {
  const std::size_t m = static_cast<std::size_t>(2 * n_x + 1);
  const double dx = max_x / static_cast<double>(n_x);
  FdGrid grid(m, dx, start_ms);
  // Negative, so the nodes descend: n_x = 2 and max_x = 1 give h = -0.5 and nodes 1, 0.5, 0, -0.5,
  // -1 before the offset.
  const double h = n_x == 0 ? 0.0 : -2.0 * max_x / static_cast<double>(2 * n_x);
  for (std::size_t i = 0; i < m; ++i) grid.nodes_[i] = static_cast<double>(i) * h + max_x;
  auto offset = model.grid_offset();
  MORVIK_TRY(offset);
  for (double& x : grid.nodes_) x = x + *offset;
  return grid;
}

Result<void> FdGrid::roll_back(const FdModel& model, std::int64_t to_ms) {
  // The grid time stays put on a skip, so the next longer step covers the skipped interval too.
  if (year_fraction(time_, to_ms) < 1e-10) return {};
  const std::size_t m = nodes_.size();
  ExplicitRows rows{lower_.data(), diag_.data(), upper_.data(), m};
  MORVIK_TRY(model.explicit_rows(time_, to_ms, view(), rows));
  // Collected anew for each step, because the Ledger's tracks may change between steps.
  tracks_.clear();
  ledger_.for_each_track([&](std::uint64_t, double* values) { tracks_.push_back(values); });
  crank_nicolson_step(rows, Elimination{multiplier_.data(), pivot_.data()}, tracks_.data(), tracks_.size());
  time_ = to_ms;
  return {};
}

}  // namespace morvik::fd
