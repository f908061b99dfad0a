#include "core/engine/blocked_run.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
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

// Runs fn(b, lane) for every block on the source's pool; the first failure
// in block order is returned, whichever thread met it first, and a stop
// asked on the calling thread (interrupt_requested) stops every block.
//
// Each thread takes the blocks of its own share first, so that from one job
// to the next (the rounds of a run with regression choices) a block stays
// with the thread, and the core's cache, that had it; then what is left of
// the other shares, from their ends, so a thread that is late or busy
// elsewhere holds no one up. Which thread runs a block changes nothing it
// computes.
template <class Fn>
Result<void> each_block(BlockSource& source, Fn&& fn) {
  const std::size_t blocks = source.block_count(), threads = source.pool().threads();
  std::vector<std::optional<Error>> failures(blocks);
  std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[blocks]());
  std::atomic<std::size_t> first_failed{blocks};
  std::atomic<bool> stop{false};
  const auto run_block = [&](std::size_t b, std::size_t lane) {
    // A block after a failed one is not needed.
    if (b > first_failed.load()) return;
    SharedStop shared(stop);
    std::optional<InterruptScope> polls;
    if (lane != 0) polls.emplace(shared);
    Result<void> done = fail(Error(""));
    try {
      done = fn(b, lane);
    } catch (const std::bad_alloc&) {
      done = fail(Error("out of memory", Error::Code::OutOfMemory));
    }
    if (done) return;
    failures[b] = std::move(done.error());
    std::size_t seen = first_failed.load();
    while (b < seen && !first_failed.compare_exchange_weak(seen, b)) {
    }
    // The calling thread's stop (Ctrl-C) reaches the other threads here.
    if (lane == 0 && interrupt_stopped()) stop.store(true);
  };
  const auto claim = [&](std::size_t b) { return !taken[b].exchange(true, std::memory_order_acq_rel); };
  source.pool().run(threads, [&](std::size_t, std::size_t lane) {
    const auto first = [&](std::size_t l) { return l * blocks / threads; };
    for (std::size_t b = first(lane); b < first(lane + 1); ++b) {
      if (claim(b)) run_block(b, lane);
    }
    for (std::size_t k = 1; k < threads; ++k) {
      const std::size_t other = (lane + k) % threads;
      for (std::size_t b = first(other + 1); b-- > first(other);) {
        if (claim(b)) run_block(b, lane);
      }
    }
  });
  const std::size_t failed = first_failed.load();
  if (failed < blocks) return fail(std::move(*failures[failed]));
  return {};
}

// The join's copies on the source's pool (pieces of a few pages each).
SpreadTasks on_pool(BlockSource& source) {
  return [&source](std::size_t count, const std::function<void(std::size_t)>& task) {
    source.pool().run(count, [&](std::size_t i, std::size_t) { task(i); });
  };
}

// Where each block's paths lie among all paths: its drawn ones, then
// (antithetic) their mirrors.
std::vector<LedgerPiece> pieces_of(const BlockSource& source) {
  std::vector<LedgerPiece> pieces;
  for (std::size_t b = 0; b < source.block_count(); ++b) {
    const std::size_t size = source.block_size(b), first = source.block_first(b);
    pieces.push_back({b, 0, first, size});
    if (source.antithetic()) pieces.push_back({b, size, first + source.mirror(), size});
  }
  return pieces;
}

}  // namespace

bool values_in_blocks(const Timetable& timetable) { return !timetable.has_callbacks(); }

Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source) {
  MORVIK_TRY(source.begin_blocks());
  const std::size_t blocks = source.block_count();
  std::vector<std::optional<Ledger>> ledgers(blocks);
  auto ran = each_block(source, [&](std::size_t b, std::size_t lane) -> Result<void> {
    BlockSource::Block paths(source, b, lane);
    McModel model(settings, paths, paths.width());
    MORVIK_TRY_ASSIGN(ledgers[b], run_valuation(model, timetable));
    return {};
  });
  source.end_blocks(static_cast<bool>(ran));
  MORVIK_TRY(ran);
  std::vector<Ledger> parts;
  parts.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) parts.push_back(std::move(*ledgers[b]));
  return Ledger::joined(source.paths(), parts, pieces_of(source), on_pool(source));
}

std::vector<FitChunk> fit_chunks(const BlockSource& source) {
  std::vector<FitChunk> chunks;
  for (const LedgerPiece& piece : pieces_of(source)) chunks.push_back({piece.to, piece.length, piece.to});
  std::sort(chunks.begin(), chunks.end(), [](const FitChunk& a, const FitChunk& b) { return a.first < b.first; });
  return chunks;
}

Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source,
                                     std::vector<ChoiceRow> rows, ChoiceFits& fits) {
  const RegressionSettings& regression = *settings.regression;
  MORVIK_TRY(source.begin_blocks());
  const std::size_t blocks = source.block_count(), paths = source.paths();
  const std::vector<LedgerPiece> pieces = pieces_of(source);
  std::vector<std::unique_ptr<ChoiceBlock>> parts(blocks);
  std::vector<std::uint8_t> waiting(blocks, 0);
  std::vector<RegressionChoices::Survey> surveys(blocks);
  // Block b down to its next row to fit, and its first pass over the row.
  const auto settle_block = [&](std::size_t b) -> Result<void> {
    ChoiceBlock& part = *parts[b];
    MORVIK_TRY_ASSIGN(const bool waits, part.settle_until_choice());
    waiting[b] = waits ? 1 : 0;
    if (!waits) return {};
    surveys[b] = part.measure();
    return {};
  };
  auto ran = each_block(source, [&](std::size_t b, std::size_t lane) -> Result<void> {
    BlockSource::Block block_paths(source, b, lane);
    McModel model(settings, block_paths, block_paths.width());
    // The block's pieces of the run's paths are its chunks of the fits.
    std::vector<FitChunk> chunks;
    for (const LedgerPiece& piece : pieces) {
      if (piece.part == b) chunks.push_back({piece.from, piece.length, piece.to});
    }
    parts[b] = std::make_unique<ChoiceBlock>(regression, rows, timetable, block_paths.width(), model.flags(),
                                             std::move(chunks));
    MORVIK_TRY(parts[b]->value(model));
    return settle_block(b);
  });
  source.end_blocks(static_cast<bool>(ran));
  MORVIK_TRY(ran);

  // Every block's parts in the order of their paths: added up on this
  // thread in that order, the fit of a run over all paths, bit for bit.
  std::vector<std::pair<std::size_t, const FitPart*>> by_path;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t c = 0;
    for (const LedgerPiece& piece : pieces) {
      if (piece.part == b) by_path.emplace_back(piece.to, &parts[b]->parts()[c++]);
    }
  }
  std::sort(by_path.begin(), by_path.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const FitPart*> ordered;
  for (const auto& [first, part] : by_path) ordered.push_back(part);
  ChunkedFit fit(regression);
  const std::size_t row_width = regression.row_width();
  std::vector<double> coefficients = regression.frozen ? regression.coefficients
                                                       : unfitted_coefficients(regression, rows);
  while (waiting[0] != 0) {
    const std::size_t position = parts[0]->position();
    RegressionChoices::Survey surveyed;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (waiting[b] == 0 || parts[b]->position() != position) return fail(Error("blocks settled out of step"));
      surveyed.add(surveys[b]);
    }
    // The money ruled out by some blocks' paths: the others measure every
    // finite path too.
    if (surveyed.against && may_fit_in_the_money(regression, rows[position])) {
      MORVIK_TRY(each_block(source, [&](std::size_t b, std::size_t) -> Result<void> {
        parts[b]->measure_all_finite();
        return {};
      }));
    }
    double* row_fit = coefficients.data() + position * row_width;
    const std::size_t step = fit.plan(rows[position], surveyed, ordered, row_fit);
    if (step != 0) {
      MORVIK_TRY(each_block(source, [&](std::size_t b, std::size_t) -> Result<void> {
        parts[b]->fold(row_fit, step);
        return {};
      }));
      fit.finish(ordered, row_fit);
    }
    MORVIK_TRY(each_block(source, [&](std::size_t b, std::size_t) -> Result<void> {
      MORVIK_TRY(parts[b]->resume(row_fit));
      return settle_block(b);
    }));
    for (std::size_t b = 0; b < blocks; ++b) {
      if (waiting[b] != waiting[0]) return fail(Error("blocks settled out of step"));
    }
  }

  fits.rows = std::move(rows);
  fits.coefficients = std::move(coefficients);
  // Counted over the blocks, divided as a run over all paths divides.
  std::vector<std::size_t> taken(fits.rows.size(), 0);
  double seconds = fit.seconds();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::vector<std::size_t> mine = parts[b]->first_taken_counts();
    for (std::size_t r = 0; r < taken.size(); ++r) taken[r] += mine[r];
    seconds += parts[b]->seconds();
  }
  fits.exercise_probability.assign(taken.size(), 0.0);
  for (std::size_t r = 0; r < taken.size(); ++r) {
    fits.exercise_probability[r] = paths == 0 ? 0.0 : static_cast<double>(taken[r]) / static_cast<double>(paths);
  }
  fits.seconds = seconds;
  // Track 0 with every choice taken path by path, the blocks' parts put in
  // place: one number where every block has the same single one, as a run
  // over all paths would have it.
  std::vector<ValueVector> pathwise(blocks);
  bool single = true;
  for (std::size_t b = 0; b < blocks; ++b) {
    MORVIK_TRY_ASSIGN(pathwise[b], parts[b]->take_pathwise());
    single = single && pathwise[b].size() == 1 &&
             std::memcmp(pathwise[b].data(), pathwise[0].data(), sizeof(double)) == 0;
  }
  fits.pathwise_pv = single && blocks != 0 ? pathwise[0].clone() : ValueVector::uninitialized(paths);
  for (std::size_t b = 0; b < blocks && !single; ++b) {
    const ValueVector& part = pathwise[b];
    double* out = fits.pathwise_pv.data();
    for (const LedgerPiece& piece : pieces) {
      if (piece.part != b) continue;
      if (part.size() == 1) {
        std::fill(out + piece.to, out + piece.to + piece.length, part[0]);
      } else {
        std::copy(part.data() + piece.from, part.data() + piece.from + piece.length, out + piece.to);
      }
    }
  }
  std::vector<Ledger> ledgers;
  ledgers.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) ledgers.push_back(parts[b]->take_ledger());
  parts.clear();
  return Ledger::joined(paths, ledgers, pieces, on_pool(source));
}

}  // namespace morvik
