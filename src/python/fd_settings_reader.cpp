#include "python/fd_settings_reader.hpp"

#include "core/memory_limit.hpp"
#include "python/dataset_reader.hpp"
#include "python/key_readers.hpp"

namespace morvik::py {

Result<fd::FdSettings, InputError> read_fd_settings(PyObject* dataset) {
  auto market = parse_dataset(dataset);
  if (!market) return fail(std::move(market.error()));
  auto block = required_dict(dataset, "FD");
  if (!block) return fail(std::move(block.error()));
  PyObject* fd = block->get();
  auto n_x = required_u64(fd, "N_X");
  if (!n_x) return fail(std::move(n_x.error()));
  auto max_x = required_f64(fd, "MAX_X");
  if (!max_x) return fail(std::move(max_x.error()));
  auto timestep = required_f64(fd, "TIMESTEP");
  if (!timestep) return fail(std::move(timestep.error()));
  auto flags = read_flags(fd);
  if (!flags) return fail(std::move(flags.error()));
  auto pricing_ts = required_i64(dataset, "PRICING_TS");
  if (!pricing_ts) return fail(std::move(pricing_ts.error()));
  if (auto ok = fd::check_grid_settings(*n_x, *max_x, *timestep); !ok) return fail(std::move(ok.error()));
  // 2·N_X + 1 nodes, each carried by about eight vectors (nodes, track values,
  // the three tridiagonal bands, right-hand side, scratch): refuse a grid
  // that cannot fit before any of it is allocated.
  if (auto fits = check_width_fits("N_X", *n_x, 2 * 8 * sizeof(double)); !fits) {
    return fail(InputError::message(std::move(fits.error())));
  }
  fd::FdSettings settings{std::move(*market), *n_x, *max_x, 2 * *n_x + 1, *timestep, *pricing_ts, *flags};
  // Optional: lifts the bound on steps × nodes × tracks.
  if (PyDict_GetItemString(fd, "MAX_NODE_STEPS") != nullptr) {
    auto limit = required_u64(fd, "MAX_NODE_STEPS");
    if (!limit) return fail(std::move(limit.error()));
    settings.max_node_steps = *limit;
  }
  return settings;
}

Result<fd::HullWhiteFd, InputError> read_hull_white_fd(PyObject* dataset) {
  auto settings = read_fd_settings(dataset);
  if (!settings) return fail(std::move(settings.error()));
  auto block = required_dict(dataset, "HW");
  if (!block) return fail(std::move(block.error()));
  auto mean_reversion = required_f64(block->get(), "MEANREV");
  if (!mean_reversion) return fail(std::move(mean_reversion.error()));
  auto vol = required_f64(block->get(), "VOL");
  if (!vol) return fail(std::move(vol.error()));
  return fd::HullWhiteFd{std::move(*settings), *mean_reversion, *vol};
}

Result<fd::BlackScholesFd, InputError> read_black_scholes_fd(PyObject* dataset) {
  auto settings = read_fd_settings(dataset);
  if (!settings) return fail(std::move(settings.error()));
  auto block = required_dict(dataset, "BS");
  if (!block) return fail(std::move(block.error()));
  auto vol = required_f64(block->get(), "VOL");
  if (!vol) return fail(std::move(vol.error()));
  auto asset = required_str(block->get(), "ASSET");
  if (!asset) return fail(std::move(asset.error()));
  return fd::BlackScholesFd{std::move(*settings), *vol, std::move(*asset)};
}

}  // namespace morvik::py
