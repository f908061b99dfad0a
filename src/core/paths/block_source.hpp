// The common frame of the native path sources: the paths cut into fixed
// blocks, each drawing from its own stream (so that a block's numbers do not
// depend on which thread runs it, nor on how many threads there are), the
// blocks run on a thread pool, the time walked forwards, and the names asked
// of the source that it does not simulate.
//
// A model is a subclass with its state in path-long buffers: `start` puts it
// at the pricing time, `move` takes one step given every block's normals,
// `lookup` answers a name. Geometric Brownian motion and Hull-White are two;
// a stochastic or local volatility joins as a third (its own state and step),
// drawing through the same blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/market/asset_curve.hpp"
#include "core/paths/draws.hpp"
#include "core/paths/path_source.hpp"
#include "core/paths/thread_pool.hpp"

namespace morvik {

// Paths per block: fixed, so that a seed and a path count give the same
// numbers on any machine and any thread count. Large enough that a block's
// work outweighs handing it to a thread and the engine's fixed cost per row
// and block, small enough that its buffers stay in the core's cache and that
// 100,000 paths make about 50 blocks, which spread evenly over 8 to 16
// threads.
inline constexpr std::size_t kBlockPaths = 2048;

class BlockSource : public PathSource {
 public:
  // `factors` normals per path and step. With `antithetic` the second half of
  // the paths takes the negated normals of the first half (paths even).
  BlockSource(std::size_t paths, bool antithetic, std::size_t factors, std::size_t threads);

  std::size_t paths() const { return paths_; }
  bool antithetic() const { return antithetic_; }
  std::size_t factors() const { return factors_; }
  // Paths that draw (the first half with antithetic paths) and their blocks.
  std::size_t drawn() const { return antithetic_ ? paths_ / 2 : paths_; }
  std::size_t block_count() const { return (drawn() + kBlockPaths - 1) / kBlockPaths; }
  // The drawn paths [first, first + size) of block b.
  std::size_t block_first(std::size_t b) const { return b * kBlockPaths; }
  std::size_t block_size(std::size_t b) const;
  // Where block b's mirrored paths start after its drawn ones (0: none).
  std::size_t mirror() const { return antithetic_ ? paths_ / 2 : 0; }
  // The paths of block b: its drawn ones, then their mirrors.
  std::size_t block_width(std::size_t b) const { return antithetic_ ? 2 * block_size(b) : block_size(b); }

  std::size_t threads() const { return pool_->threads(); }
  void set_threads(std::size_t threads);
  ThreadPool& pool() { return *pool_; }

  double time() const { return clocks_.empty() ? 0.0 : clocks_[0].time; }
  // The names asked of the source that it left to the curves, in the order
  // first asked, since the last restart.
  const std::vector<std::string>& unsimulated() const { return unsimulated_; }

  // Back at the pricing time, block b drawing from draws[b] (borrowed until
  // the next restart). With a `grid` (increasing positive times) the draws
  // give one step of normals per grid interval, in order (prepared points of a
  // low-discrepancy set): each step then lands on a grid time, and a step over
  // several intervals adds their increments up.
  Result<void> restart(std::span<Draws* const> draws, std::vector<double> grid = {});

  // Every path at once: the blocks step together on the pool.
  Result<std::optional<ValueVector>> advance(double y) final;
  Result<std::optional<ValueVector>> value(std::string_view asset) final;
  Result<std::optional<VectorView>> advance_view(double y, ValueVector& holder) final;
  Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector& holder) final;

  // One block on its own (the engine valuing the blocks apart, each on one
  // thread): the block's paths in their order, its drawn paths then their
  // mirrors. Different blocks may be used at the same time from different
  // threads, each block from one thread at a time, `lane` naming the pool's
  // thread (for scratch buffers). Blocks may stand at different times; once
  // all of them have taken the same steps, the source stands there as if it
  // had taken them whole. A failed block leaves the source to be reset.
  class Block final : public PathSource {
   public:
    Block(BlockSource& source, std::size_t block, std::size_t lane);
    std::size_t width() const { return source_.block_width(block_); }
    Result<std::optional<ValueVector>> advance(double y) override;
    Result<std::optional<ValueVector>> value(std::string_view asset) override;
    Result<std::optional<VectorView>> advance_view(double y, ValueVector& holder) override;
    Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector& holder) override;

   private:
    // The block's part of a path-long answer (a single value stays one).
    VectorView part(VectorView whole);
    BlockSource& source_;
    std::size_t block_;
    std::size_t lane_;
    std::vector<double> gathered_;  // drawn and mirrored parts side by side
  };
  // Readies the scratch buffers of every lane before blocks are used on
  // their own; fails when the source has not been reset.
  Result<void> begin_blocks();
  // After the blocks' run: a failure anywhere leaves the source to be reset.
  void end_blocks(bool ok);

 protected:
  // ln of the discount curve's value at t (−ln P(t)), the failure naming the
  // curve and the time.
  static Result<double> discount_log(const AssetCurve& curve, double t, std::size_t& interval) {
    auto l = curve.log_value(t, interval);
    MORVIK_TRY(l, model_error::value_failed("discount curve", t));
    return *l;
  }
  // Every path at the pricing time.
  virtual void start() = 0;
  // The per-step constants of block b's step from `from` to `to`: each block
  // keeps its own, so that blocks standing at different times do not share.
  virtual Result<void> prepare_step(std::size_t b, double from, double to) = 0;
  // Block `b`'s paths take the step; z[f * size + k] is factor f's normal of
  // drawn path first + k, and with antithetic paths path first + k + mirror
  // takes its negation. Runs on any thread, one block at a time per block.
  virtual void move(std::size_t b, std::size_t first, std::size_t size, std::size_t mirror, const double* z) = 0;
  // Block b's step discount factor (after it moved): one number, or a view
  // of a path-long buffer whose block-b parts hold it.
  virtual Result<VectorView> step_discount(std::size_t b) = 0;
  // A name's value on block b's paths at the block's time, as one number or
  // a path-long buffer whose block-b parts hold it; nothing when the source
  // does not simulate the name.
  virtual Result<std::optional<VectorView>> lookup(std::size_t b, std::string_view name) = 0;

  // Block b's time.
  double time(std::size_t b) const { return clocks_[b].time; }

  // Runs fn(b, lane) for every block on the pool (lane: the thread's own
  // buffers), the first failure in block order returned.
  template <class Fn>
  Result<void> each_block(Fn&& fn) {
    pool_->run(block_count(), [&](std::size_t b, std::size_t lane) {
      auto done = fn(b, lane);
      if (!done) failures_[b] = std::move(done.error());
    });
    return first_failure();
  }

 private:
  struct Clock {
    double time = 0.0;
    std::size_t grid_next = 0;  // the next grid interval to draw
  };
  // Block b's step to y, with `z` (2 × factors × kBlockPaths) for its normals.
  Result<void> step_block(std::size_t b, double y, double* z);
  // The normals of one block for `steps` grid intervals from its clock.
  Result<void> block_normals(std::size_t b, std::size_t steps, double span, double* z, double* scratch);
  Result<void> first_failure();
  // Keeps a name asked that the source does not simulate (once).
  void note_unsimulated(std::string_view name);
  double* lane_normals(std::size_t lane) { return normals_.data() + 2 * factors_ * kBlockPaths * lane; }

  std::size_t paths_;
  bool antithetic_;
  std::size_t factors_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<Draws*> draws_;
  std::vector<double> grid_;
  std::vector<Clock> clocks_;  // per block
  bool started_ = false;
  std::vector<std::string> unsimulated_;
  // One pair of normal buffers per thread (factors × kBlockPaths each).
  std::vector<double> normals_;
  std::vector<std::optional<Error>> failures_;  // per block, for the step running
};

}  // namespace morvik
