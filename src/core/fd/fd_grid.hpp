// The state of one finite-difference pricing run: the nodes, the grid time,
// the Ledger of per-node track values, and the step buffers sized once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/fd/fd_model.hpp"
#include "core/ledger/ledger.hpp"

namespace morvik::fd {

class FdGrid {
 public:
  // Lays 2·n_x + 1 descending nodes from +max_x to −max_x, shifted by the
  // model's offset, with the grid time at `start_ms` and an empty Ledger.
  static Result<FdGrid> build(std::uint64_t n_x, double max_x, std::int64_t start_ms,
                                          const FdModel& model);

  // Moves every track from the grid time back to `to_ms` with one
  // Crank-Nicolson step. Steps shorter than 1e-10 years (a target at or after
  // the grid time, or at most 3 ms earlier) are skipped. On failure the grid
  // is unchanged.
  Result<void> roll_back(const FdModel& model, std::int64_t to_ms);

  std::int64_t time() const { return time_; }
  GridView view() const { return GridView{std::span<const double>(nodes_), dx_}; }
  std::size_t node_count() const { return nodes_.size(); }
  Ledger& ledger() { return ledger_; }
  const Ledger& ledger() const { return ledger_; }

 private:
  FdGrid(std::size_t m, double dx, std::int64_t start_ms);

  Ledger ledger_;
  std::vector<double> nodes_;
  std::int64_t time_;
  double dx_;
  // Step buffers, sized once: B's diagonals and A's elimination.
  std::vector<double> lower_, diag_, upper_, multiplier_, pivot_;
  std::vector<double*> tracks_;  // grows only when tracks are added
};

}  // namespace morvik::fd
