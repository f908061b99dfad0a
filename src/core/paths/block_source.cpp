#include "core/paths/block_source.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace morvik {

namespace {

// Times closer than this are one time (the Monte Carlo driver's own tolerance).
constexpr double kSameTime = 1e-12;

std::string grid_text(const std::vector<double>& grid) {
  std::string out;
  for (std::size_t i = 0; i < grid.size() && i < 8; ++i) out += (i ? ", " : "") + format_f64(grid[i]);
  if (grid.size() > 8) out += ", ...";
  return out;
}

}  // namespace

BlockSource::BlockSource(std::size_t paths, bool antithetic, std::size_t factors, std::size_t threads)
    : paths_(paths), antithetic_(antithetic), factors_(factors), pool_(std::make_unique<ThreadPool>(threads)) {
  failures_.resize(block_count());
}

std::size_t BlockSource::block_size(std::size_t b) const {
  return std::min(kBlockPaths, drawn() - block_first(b));
}

void BlockSource::set_threads(std::size_t threads) {
  if (threads != pool_->threads()) pool_ = std::make_unique<ThreadPool>(threads);
}

Result<void> BlockSource::restart(std::span<Draws* const> draws, std::vector<double> grid) {
  if (draws.size() != block_count()) {
    return fail(Error(fill("the paths take one random stream per block of {} paths: {} streams for {} paths, not {}",
                           {std::to_string(kBlockPaths), std::to_string(block_count()), std::to_string(paths_),
                            std::to_string(draws.size())})));
  }
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (!(grid[i] > (i ? grid[i - 1] : 0.0)) || !std::isfinite(grid[i])) {
      return fail(Error("the prepared times must be finite, positive and increasing"));
    }
  }
  draws_.assign(draws.begin(), draws.end());
  grid_ = std::move(grid);
  grid_next_ = 0;
  time_ = 0.0;
  unsimulated_.clear();
  start();
  started_ = true;
  return {};
}

Result<void> BlockSource::block_normals(std::size_t b, std::size_t steps, double* z, double* scratch) {
  const std::size_t n = factors_ * block_size(b);
  MORVIK_TRY(draws_[b]->normals(std::span<double>(z, n)));
  if (steps == 1) return {};
  // W(t) − W(s) over several intervals: Σ √Δt_k z_k, divided by √(t − s).
  for (std::size_t i = 0; i < n; ++i) z[i] *= weights_[0];
  for (std::size_t k = 1; k < steps; ++k) {
    MORVIK_TRY(draws_[b]->normals(std::span<double>(scratch, n)));
    const double w = weights_[k];
    for (std::size_t i = 0; i < n; ++i) z[i] += w * scratch[i];
  }
  return {};
}

Result<std::optional<VectorView>> BlockSource::advance_view(double y, ValueVector&) {
  if (!started_) return fail(Error("the paths have no random streams: reset them before the first step"));
  if (!(y > time_)) {
    return fail(Error(fill("advance to {} does not move forward from {}", {format_f64(y), format_f64(time_)})));
  }
  std::size_t steps = 1;
  std::size_t next = grid_next_;
  if (!grid_.empty()) {
    while (next < grid_.size() && grid_[next] <= y + kSameTime) ++next;
    if (next == grid_next_ || std::abs(grid_[next - 1] - y) > kSameTime) {
      return fail(Error(fill("a step to {} years is off the Sobol sampler's prepared times ({}); prepare(times) with "
                             "every time the paths stop at",
                             {format_f64(y), grid_text(grid_)})));
    }
    steps = next - grid_next_;
    weights_.resize(steps);
    const double span = grid_[next - 1] - time_;
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t j = grid_next_ + k;
      weights_[k] = std::sqrt((grid_[j] - (j ? grid_[j - 1] : 0.0)) / span);
    }
  }
  MORVIK_TRY(prepare_step(time_, y));
  const std::size_t width = factors_ * kBlockPaths;
  normals_.resize(2 * width * pool_->threads());
  const std::size_t mirror = antithetic_ ? paths_ / 2 : 0;
  pool_->run(block_count(), [&](std::size_t b, std::size_t lane) {
    double* z = normals_.data() + 2 * width * lane;
    auto drawn = block_normals(b, steps, z, z + width);
    if (!drawn) {
      failures_[b] = std::move(drawn.error());
      return;
    }
    move(block_first(b), block_size(b), mirror, z);
  });
  for (auto& failure : failures_) {
    if (failure) {
      started_ = false;  // some blocks moved and some did not: no further step until a reset
      Error e = std::move(*failure);
      for (auto& f : failures_) f.reset();
      return fail(std::move(e));
    }
  }
  grid_next_ = next;
  time_ = y;
  auto discount = step_discount();
  MORVIK_TRY(discount);
  return std::optional<VectorView>(*discount);
}

Result<std::optional<VectorView>> BlockSource::value_view(std::string_view asset, ValueVector&) {
  auto found = lookup(asset);
  MORVIK_TRY(found);
  if (!*found && std::find(unsimulated_.begin(), unsimulated_.end(), asset) == unsimulated_.end()) {
    unsimulated_.emplace_back(asset);
  }
  return found;
}

Result<std::optional<ValueVector>> BlockSource::advance(double y) {
  ValueVector unused;
  auto view = advance_view(y, unused);
  MORVIK_TRY(view);
  if (!*view) return std::optional<ValueVector>();
  return std::optional<ValueVector>(ValueVector::copy_of((*view)->data, (*view)->size));
}

Result<std::optional<ValueVector>> BlockSource::value(std::string_view asset) {
  ValueVector unused;
  auto view = value_view(asset, unused);
  MORVIK_TRY(view);
  if (!*view) return std::optional<ValueVector>();
  return std::optional<ValueVector>(ValueVector::copy_of((*view)->data, (*view)->size));
}

}  // namespace morvik
