/*
 * Walks simulated paths forward in blocks, each with its own random stream, clock and failure
 * slot, so that blocks can step on different threads. restart hands out the streams and resets the
 * clocks; begin_blocks then sizes the scratch buffers, and step_block draws normals and has the
 * model move. The whole-source calls run every block on the pool, while a Block steps one alone
 * through the same step_block. After a failed whole-source step, or end_blocks(false), started_ is
 * cleared and begin_blocks refuses until the next restart.
 */
#include "core/paths/block_source.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace morvik {

namespace {

// A view's values in a vector of their own (the calls that hand out copies).
Result<std::optional<ValueVector>> copied(Result<std::optional<VectorView>> view) {
  MORVIK_TRY(view);
  // An empty answer is passed on as empty, not as a failure: it means the name is not simulated.
  if (!*view) return std::optional<ValueVector>();
  return std::optional<ValueVector>(ValueVector::copy_of((*view)->data, (*view)->size));
}

}  // namespace

void BlockSource::note_unsimulated(std::string_view name) {
  if (std::find(unsimulated_.begin(), unsimulated_.end(), name) == unsimulated_.end()) unsimulated_.emplace_back(name);
}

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
  // One slot per block, sized once, so threads write to different elements and need no lock.
  failures_.resize(block_count());
  clocks_.resize(block_count());
}

std::size_t BlockSource::block_size(std::size_t b) const {
  // The last block takes what is left: 5,000 drawn paths give 2048, 2048 and 904. Needs b <
  // block_count(), or the unsigned subtraction wraps.
  return std::min(kBlockPaths, drawn() - block_first(b));
}

void BlockSource::set_threads(std::size_t threads) {
  if (threads != pool_->threads()) pool_ = std::make_unique<ThreadPool>(threads);
}

Result<void> BlockSource::restart(std::span<Draws* const> draws, std::vector<double> grid) {
  // Both checks come before the first assignment, so a refused restart leaves the source as it
  // was.
  if (draws.size() != block_count()) {
    return fail(Error(fill("the paths take one random stream per block of {} paths: {} streams for {} paths, not {}",
                           {std::to_string(kBlockPaths), std::to_string(block_count()), std::to_string(paths_),
                            std::to_string(draws.size())})));
  }
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Written as a negated comparison so that NaN is refused too; the first time is compared with
    // 0.
    if (!(grid[i] > (i ? grid[i - 1] : 0.0)) || !std::isfinite(grid[i])) {
      return fail(Error("the prepared times must be finite, positive and increasing"));
    }
  }
  draws_.assign(draws.begin(), draws.end());
  grid_ = std::move(grid);
  std::fill(clocks_.begin(), clocks_.end(), Clock{});
  unsimulated_.clear();
  start();
  started_ = true;
  return {};
}

Result<void> BlockSource::block_normals(std::size_t b, std::size_t steps, double span, double* z, double* scratch) {
  // Packed by the block's real size, not kBlockPaths, which is the layout move reads.
  const std::size_t n = factors_ * block_size(b);
  MORVIK_TRY(draws_[b]->normals(std::span<double>(z, n)));
  if (steps == 1) return {};
  // W(t) − W(s) over several intervals: Σ √Δt_k z_k, divided by √(t − s).
  const std::size_t j0 = clocks_[b].grid_next;
  // The squared weights add up to 1, so the sum stays a unit normal: intervals of 0.25 and 0.75
  // over a span of 1 weigh 0.5 and about 0.866.
  const auto weight = [&](std::size_t j) { return std::sqrt((grid_[j] - (j ? grid_[j - 1] : 0.0)) / span); };
  const double w0 = weight(j0);
  for (std::size_t i = 0; i < n; ++i) z[i] *= w0;
  for (std::size_t k = 1; k < steps; ++k) {
    MORVIK_TRY(draws_[b]->normals(std::span<double>(scratch, n)));
    const double w = weight(j0 + k);
    for (std::size_t i = 0; i < n; ++i) z[i] += w * scratch[i];
  }
  return {};
}

namespace {

Result<void> moves_forward(double y, double from) {
  if (y > from) return {};
  return fail(Error(fill("advance to {} does not move forward from {}", {format_f64(y), format_f64(from)})));
}

}  // namespace

Result<void> BlockSource::step_block(std::size_t b, double y, double* z) {
  Clock& clock = clocks_[b];
  MORVIK_TRY(moves_forward(y, clock.time));
  std::size_t steps = 1;
  std::size_t next = clock.grid_next;
  double span = y - clock.time;
  if (!grid_.empty()) {
    while (next < grid_.size() && grid_[next] <= y + kSameTime) ++next;
    // The first test catches a step that reaches no new grid time, the second one that stops
    // between two. With a grid of 0.5 and 1.0, a step from 0 to 0.75 passes 0.5 but does not land
    // on it; a step to 1.0 takes both intervals.
    if (next == clock.grid_next || std::abs(grid_[next - 1] - y) > kSameTime) {
      return fail(Error(fill("a step to {} years is off the Sobol sampler's prepared times ({}); prepare(times) with "
                             "every time the paths stop at",
                             {format_f64(y), grid_text(grid_)})));
    }
    steps = next - clock.grid_next;
    span = grid_[next - 1] - clock.time;
  }
  MORVIK_TRY(prepare_step(b, clock.time, y));
  MORVIK_TRY(block_normals(b, steps, span, z, z + factors_ * kBlockPaths));
  move(b, block_first(b), block_size(b), mirror(), z);
  // The clock changes only once the paths have moved: block_normals still needs the old grid_next,
  // and a failure above leaves the block's time unchanged.
  clock.grid_next = next;
  clock.time = y;
  return {};
}

Result<void> BlockSource::first_failure() {
  Result<void> out;
  // Goes through every slot even after finding a failure, since one left behind would be reported
  // by a later run. The lowest block's error wins, whichever thread finished first.
  for (auto& failure : failures_) {
    if (failure && out) out = fail(std::move(*failure));
    failure.reset();
  }
  return out;
}

Result<std::optional<VectorView>> BlockSource::advance_view(double y, ValueVector&) {
  MORVIK_TRY(begin_blocks());
  // Refused here too, before any block steps: a refusal inside the pool
  // would leave the paths unusable.
  MORVIK_TRY(moves_forward(y, time()));
  // The pool's own loop here, not each_block: through each_block 252 steps
  // of 100,000 paths took 82 ms instead of 71 (one pinned core), and this is
  // the path sources' hottest call.
  pool_->run(block_count(), [&](std::size_t b, std::size_t lane) {
    auto stepped = step_block(b, y, lane_normals(lane));
    if (!stepped) failures_[b] = std::move(stepped.error());
  });
  if (auto ok = first_failure(); !ok) {
    started_ = false;  // some blocks moved and some did not: no further step until a reset
    return fail(std::move(ok.error()));
  }
  // Every block's answer lies in the same path-long buffer (or is the same number).
  auto discount = step_discount(0);
  MORVIK_TRY(discount);
  return std::optional<VectorView>(*discount);
}

Result<std::optional<VectorView>> BlockSource::value_view(std::string_view asset, ValueVector&) {
  std::optional<VectorView> found;
  MORVIK_TRY(each_block([&](std::size_t b, std::size_t) -> Result<void> {
    auto part = lookup(b, asset);
    MORVIK_TRY(part);
    // Only block 0 writes here, so the threads do not race; its view stands for all blocks because
    // they share one path-long buffer or number.
    if (b == 0) found = *part;
    return {};
  }));
  if (!found) note_unsimulated(asset);
  return found;
}

Result<std::optional<ValueVector>> BlockSource::advance(double y) {
  ValueVector unused;
  return copied(advance_view(y, unused));
}

Result<std::optional<ValueVector>> BlockSource::value(std::string_view asset) {
  ValueVector unused;
  return copied(value_view(asset, unused));
}

Result<void> BlockSource::begin_blocks() {
  if (!started_) return fail(Error("the paths have no random streams: reset them before the first step"));
  // Two buffers per lane, the step's normals and the scratch for further intervals. Sized here,
  // before blocks run, because a resize may move the memory under them, and again on each call
  // because set_threads may have changed the lane count.
  normals_.resize(2 * factors_ * kBlockPaths * pool_->threads());
  return {};
}

void BlockSource::end_blocks(bool ok) {
  if (!ok) started_ = false;
}

BlockSource::Block::Block(BlockSource& source, std::size_t block, std::size_t lane)
    : source_(source), block_(block), lane_(lane) {
  // Without mirrored paths a block is already contiguous and is viewed in place.
  if (source.antithetic_) gathered_.resize(source.block_width(block));
}

VectorView BlockSource::Block::part(VectorView whole) {
  if (whole.size == 1) return whole;
  const std::size_t first = source_.block_first(block_), size = source_.block_size(block_);
  if (!source_.antithetic_) return VectorView{whole.data + first, size};
  // With 10,000 antithetic paths, block 1 draws paths 2048 to 4095 and its mirrors are 7048 to
  // 9095; both runs are copied side by side. The view returned is overwritten by the next answer
  // gathered for this Block.
  const double* drawn = whole.data + first;
  const double* mirrored = drawn + source_.mirror();
  std::copy(drawn, drawn + size, gathered_.data());
  std::copy(mirrored, mirrored + size, gathered_.data() + size);
  return VectorView{gathered_.data(), 2 * size};
}

Result<std::optional<VectorView>> BlockSource::Block::advance_view(double y, ValueVector&) {
  MORVIK_TRY(source_.step_block(block_, y, source_.lane_normals(lane_)));
  auto discount = source_.step_discount(block_);
  MORVIK_TRY(discount);
  return std::optional<VectorView>(part(*discount));
}

Result<std::optional<VectorView>> BlockSource::Block::value_view(std::string_view asset, ValueVector&) {
  auto found = source_.lookup(block_, asset);
  MORVIK_TRY(found);
  if (!*found) {
    // Every block asks the same names: the first one keeps the list.
    if (block_ == 0) source_.note_unsimulated(asset);
    return std::optional<VectorView>();
  }
  return std::optional<VectorView>(part(**found));
}

Result<std::optional<ValueVector>> BlockSource::Block::advance(double y) {
  ValueVector unused;
  return copied(advance_view(y, unused));
}

Result<std::optional<ValueVector>> BlockSource::Block::value(std::string_view asset) {
  ValueVector unused;
  return copied(value_view(asset, unused));
}

}  // namespace morvik
