#include "python/fd_settings_reader.hpp"

#include "core/memory_limit.hpp"
#include "python/dataset_reader.hpp"
#include "python/key_readers.hpp"

namespace morvik::py {

Result<fd::FdSettings> read_fd_settings(PyObject* dataset) {
  auto market = parse_dataset(dataset);
  MORVIK_TRY(market);
  auto block = required_dict(dataset, "FD");
  MORVIK_TRY(block);
  PyObject* fd = block->get();
  auto n_x = required_u64(fd, "N_X");
  MORVIK_TRY(n_x);
  auto max_x = required_f64(fd, "MAX_X");
  MORVIK_TRY(max_x);
  auto timestep = required_f64(fd, "TIMESTEP");
  MORVIK_TRY(timestep);
  auto flags = read_flags(fd);
  MORVIK_TRY(flags);
  auto pricing_ts = required_i64(dataset, "PRICING_TS");
  MORVIK_TRY(pricing_ts);
  MORVIK_TRY(fd::check_grid_settings(*n_x, *max_x, *timestep));
  // 2·N_X + 1 nodes, each carried by about eight vectors (nodes, track values,
  // the three tridiagonal bands, right-hand side, scratch): refuse a grid
  // that cannot fit before any of it is allocated.
  MORVIK_TRY(check_width_fits("N_X", *n_x, 2 * 8 * sizeof(double)));
  fd::FdSettings settings{std::move(*market), *n_x, *max_x, *timestep, *pricing_ts, *flags};
  // Optional: lifts the bound on the grid's node-steps.
  auto max_node_steps = optional_object(fd, "MAX_NODE_STEPS");
  MORVIK_TRY(max_node_steps);
  if (*max_node_steps) {
    auto limit = required_u64(fd, "MAX_NODE_STEPS");
    MORVIK_TRY(limit);
    settings.max_node_steps = *limit;
  }
  // Optional: how choice rows are taken (the default keeps every stored price).
  auto exercise = optional_str(fd, "EXERCISE");
  MORVIK_TRY(exercise);
  if (*exercise) {
    auto rule = fd::parse_exercise(**exercise);
    MORVIK_TRY(rule);
    settings.exercise = *rule;
  }
  return settings;
}

Result<fd::HullWhiteFd> read_hull_white_fd(PyObject* dataset) {
  auto settings = read_fd_settings(dataset);
  MORVIK_TRY(settings);
  auto block = required_dict(dataset, "HW");
  MORVIK_TRY(block);
  auto mean_reversion = required_f64(block->get(), "MEANREV");
  MORVIK_TRY(mean_reversion);
  auto vol = required_f64(block->get(), "VOL");
  MORVIK_TRY(vol);
  auto shift = optional_str(block->get(), "SHIFT");
  MORVIK_TRY(shift);
  auto rule = *shift ? fd::parse_shift_rule(**shift) : Result<fd::ShiftRule>(fd::ShiftRule::StepStart);
  MORVIK_TRY(rule);
  return fd::HullWhiteFd{std::move(*settings), models::HullWhite(*mean_reversion, *vol), *rule};
}

Result<fd::BlackScholesFd> read_black_scholes_fd(PyObject* dataset) {
  auto settings = read_fd_settings(dataset);
  MORVIK_TRY(settings);
  auto block = required_dict(dataset, "BS");
  MORVIK_TRY(block);
  auto vol = required_f64(block->get(), "VOL");
  MORVIK_TRY(vol);
  auto asset = required_str(block->get(), "ASSET");
  MORVIK_TRY(asset);
  return fd::BlackScholesFd{std::move(*settings), {std::move(*asset), models::Volatility::flat(*vol)}};
}

}  // namespace morvik::py
