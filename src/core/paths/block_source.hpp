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
#include "core/paths/draws.hpp"
#include "core/paths/path_source.hpp"
#include "core/paths/thread_pool.hpp"

namespace morvik {

// Paths per block: fixed, so that a seed and a path count give the same
// numbers on any machine and any thread count. Large enough that a block's
// step outweighs handing it to a thread, small enough that its buffers stay
// in the core's cache.
inline constexpr std::size_t kBlockPaths = 4096;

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

  std::size_t threads() const { return pool_->threads(); }
  void set_threads(std::size_t threads);

  double time() const { return time_; }
  // The names asked of the source that it left to the curves, in the order
  // first asked, since the last restart.
  const std::vector<std::string>& unsimulated() const { return unsimulated_; }

  // Back at the pricing time, block b drawing from draws[b] (borrowed until
  // the next restart). With a `grid` (increasing positive times) the draws
  // give one step of normals per grid interval, in order (prepared points of a
  // low-discrepancy set): each step then lands on a grid time, and a step over
  // several intervals adds their increments up.
  Result<void> restart(std::span<Draws* const> draws, std::vector<double> grid = {});

  Result<std::optional<ValueVector>> advance(double y) final;
  Result<std::optional<ValueVector>> value(std::string_view asset) final;
  Result<std::optional<VectorView>> advance_view(double y, ValueVector& holder) final;
  Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector& holder) final;

 protected:
  // Every path at the pricing time.
  virtual void start() = 0;
  // The per-step constants of a step from `from` to `to` (on the calling
  // thread, before the blocks run).
  virtual Result<void> prepare_step(double from, double to) = 0;
  // Block `b`'s paths take the step; z[f * size + k] is factor f's normal of
  // drawn path first + k, and with antithetic paths path first + k + mirror
  // takes its negation. Runs on any thread, one block at a time per block.
  virtual void move(std::size_t first, std::size_t size, std::size_t mirror, const double* z) = 0;
  // The step's discount factor (after the blocks moved): one number or one
  // per path.
  virtual Result<VectorView> step_discount() = 0;
  // A name's value on every path at the current time, or nothing when the
  // source does not simulate it.
  virtual Result<std::optional<VectorView>> lookup(std::string_view name) = 0;

  // Runs fn(first, size) over every path (all `paths()`, in blocks) on the pool.
  template <class Fn>
  void each_block(Fn&& fn) {
    const std::size_t blocks = (paths_ + kBlockPaths - 1) / kBlockPaths;
    pool_->run(blocks, [&](std::size_t b, std::size_t) {
      const std::size_t first = b * kBlockPaths;
      fn(first, std::min(kBlockPaths, paths_ - first));
    });
  }

 private:
  // The normals of one block for the step to `to`, in `z` (and `scratch`).
  Result<void> block_normals(std::size_t b, std::size_t steps, double* z, double* scratch);

  std::size_t paths_;
  bool antithetic_;
  std::size_t factors_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<Draws*> draws_;
  std::vector<double> grid_;
  std::size_t grid_next_ = 0;  // the next grid interval to draw
  double time_ = 0.0;
  bool started_ = false;
  std::vector<std::string> unsimulated_;
  // One pair of normal buffers per thread (factors × kBlockPaths each).
  std::vector<double> normals_;
  std::vector<std::optional<Error>> failures_;  // per block, for the step running
  std::vector<double> weights_;                 // √(Δt_k / Δt) of the grid intervals a step spans
};

}  // namespace morvik
