#include "core/engine/blocked_run.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <vector>

#include "core/engine/driver.hpp"
#include "core/interrupt.hpp"

namespace morvik {

namespace {

// The stop of a blocked run as the pool's other threads poll it: the calling
// thread polls the caller's own check and raises this flag for the rest.
class SharedStop final : public InterruptCheck {
 public:
  explicit SharedStop(const std::atomic<bool>& stop) : stop_(stop) {}
  bool stop_requested() override { return stop_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& stop_;
};

}  // namespace

bool values_in_blocks(const Timetable& timetable) { return !timetable.has_expressions(); }

Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source) {
  MORVIK_TRY(source.begin_blocks());
  const std::size_t blocks = source.block_count();
  std::vector<std::optional<Ledger>> ledgers(blocks);
  std::vector<std::optional<Error>> failures(blocks);
  std::atomic<std::size_t> first_failed{blocks};
  std::atomic<bool> stop{false};
  source.pool().run(blocks, [&](std::size_t b, std::size_t lane) {
    // Blocks are taken in order: one after a failed block is not needed.
    if (b > first_failed.load()) return;
    SharedStop shared(stop);
    std::optional<InterruptScope> polls;
    if (lane != 0) polls.emplace(shared);
    Result<Ledger> ledger = fail(Error(""));
    try {
      BlockSource::Block paths(source, b, lane);
      McModel model(settings, paths, paths.width());
      ledger = run_valuation(model, timetable);
    } catch (const std::bad_alloc&) {
      ledger = fail(Error("out of memory", Error::Code::OutOfMemory));
    }
    if (ledger) {
      ledgers[b] = std::move(*ledger);
      return;
    }
    failures[b] = std::move(ledger.error());
    std::size_t seen = first_failed.load();
    while (b < seen && !first_failed.compare_exchange_weak(seen, b)) {
    }
    // The calling thread's stop (Ctrl-C) reaches the other threads here.
    if (lane == 0 && interrupt_stopped()) stop.store(true);
  });
  const std::size_t failed = first_failed.load();
  source.end_blocks(failed == blocks);
  if (failed < blocks) return fail(std::move(*failures[failed]));
  std::vector<Ledger> parts;
  std::vector<LedgerPiece> pieces;
  parts.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    parts.push_back(std::move(*ledgers[b]));
    const std::size_t size = source.block_size(b), first = source.block_first(b);
    pieces.push_back({b, 0, first, size});
    if (source.antithetic()) pieces.push_back({b, size, first + source.mirror(), size});
  }
  return Ledger::joined(source.paths(), parts, pieces);
}

}  // namespace morvik
