#include "core/engine/blocked_run.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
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
template <class Fn>
Result<void> each_block(BlockSource& source, Fn&& fn) {
  const std::size_t blocks = source.block_count();
  std::vector<std::optional<Error>> failures(blocks);
  std::atomic<std::size_t> first_failed{blocks};
  std::atomic<bool> stop{false};
  source.pool().run(blocks, [&](std::size_t b, std::size_t lane) {
    // Blocks are taken in order: one after a failed block is not needed.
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
  });
  const std::size_t failed = first_failed.load();
  if (failed < blocks) return fail(std::move(*failures[failed]));
  return {};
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
  return Ledger::joined(source.paths(), parts, pieces_of(source));
}

namespace {

// One path-long vector from the blocks' parts, in a buffer kept from row to
// row: one number where every block has the same single one, as a run over
// all paths would have it.
class Gathered {
 public:
  explicit Gathered(std::size_t paths) : whole_(ValueVector::uninitialized(paths)) {}

  // Block b's part (one number or one per block path) into place.
  void put(const ValueVector& part, std::size_t b, const std::vector<LedgerPiece>& pieces) {
    double* out = whole_.data();
    for (const LedgerPiece& piece : pieces) {
      if (piece.part != b) continue;
      if (part.size() == 1) {
        std::fill(out + piece.to, out + piece.to + piece.length, part[0]);
      } else {
        std::copy(part.data() + piece.from, part.data() + piece.from + piece.length, out + piece.to);
      }
    }
  }
  // After every block's put.
  const ValueVector& whole(const std::vector<const ValueVector*>& parts) {
    if (!single(parts)) return whole_;
    single_ = ValueVector::filled(1, (*parts[0])[0]);
    return single_;
  }
  // The same, lent out until given back.
  ValueVector lend(const std::vector<const ValueVector*>& parts) {
    if (single(parts)) return ValueVector::filled(1, (*parts[0])[0]);
    return std::move(whole_);
  }
  void give_back(ValueVector lent) {
    if (lent.size() != 1) whole_ = std::move(lent);
  }

 private:
  static bool single(const std::vector<const ValueVector*>& parts) {
    for (const ValueVector* p : parts) {
      if (p->size() != 1 || std::memcmp(p->data(), parts[0]->data(), sizeof(double)) != 0) return false;
    }
    return !parts.empty();
  }
  ValueVector whole_;
  ValueVector single_;
};

}  // namespace

Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source,
                                     std::vector<ChoiceRow> rows, ChoiceFits& fits) {
  const RegressionSettings& regression = *settings.regression;
  MORVIK_TRY(source.begin_blocks());
  const std::size_t blocks = source.block_count(), paths = source.paths();
  const std::vector<LedgerPiece> pieces = pieces_of(source);
  std::vector<std::unique_ptr<ChoiceBlock>> parts(blocks);
  std::vector<std::uint8_t> waiting(blocks, 0);
  std::vector<RegressionChoices::Survey> surveys(blocks);
  const std::size_t regressors = regression.regressors.size();
  // The waiting row's values over all paths, each block writing its own
  // (only rows fitted here wait).
  const bool fitted = !regression.frozen;
  std::optional<Gathered> amount, continuation, discount;
  std::vector<Gathered> values;
  if (fitted) {
    amount.emplace(paths);
    continuation.emplace(paths);
    discount.emplace(paths);
    for (std::size_t v = 0; v < regressors; ++v) values.emplace_back(paths);
  }
  // Block b down to its next row to fit, its values there put in place.
  static const ValueVector kNoValue = ValueVector::filled(1, 0.0);
  const auto settle_block = [&](std::size_t b) -> Result<void> {
    ChoiceBlock& part = *parts[b];
    MORVIK_TRY_ASSIGN(const bool waits, part.settle_until_choice());
    waiting[b] = waits ? 1 : 0;
    if (!waits) return {};
    amount->put(part.amount(), b, pieces);
    continuation->put(part.continuation() != nullptr ? *part.continuation() : kNoValue, b, pieces);
    discount->put(part.discount(), b, pieces);
    for (std::size_t v = 0; v < regressors; ++v) values[v].put(part.regressors()[v], b, pieces);
    surveys[b] = part.survey();
    return {};
  };
  auto ran = each_block(source, [&](std::size_t b, std::size_t lane) -> Result<void> {
    BlockSource::Block block_paths(source, b, lane);
    McModel model(settings, block_paths, block_paths.width());
    parts[b] = std::make_unique<ChoiceBlock>(regression, rows, timetable, block_paths.width(), model.flags());
    MORVIK_TRY(parts[b]->value(model));
    return settle_block(b);
  });
  source.end_blocks(static_cast<bool>(ran));
  MORVIK_TRY(ran);

  // The fits, on this thread, over every block's paths in path order: the
  // fit of a run over all paths, bit for bit.
  RegressionChoices choices(regression, paths, rows);
  const std::size_t row_width = regression.row_width();
  std::vector<const ValueVector*> seen(blocks);
  const auto of = [&](auto get) -> const std::vector<const ValueVector*>& {
    for (std::size_t b = 0; b < blocks; ++b) seen[b] = get(*parts[b]);
    return seen;
  };
  while (waiting[0] != 0) {
    const std::size_t position = parts[0]->position();
    for (std::size_t b = 0; b < blocks; ++b) {
      if (waiting[b] == 0 || parts[b]->position() != position) return fail(Error("blocks settled out of step"));
    }
    std::vector<ValueVector> lent;
    for (std::size_t v = 0; v < regressors; ++v) {
      lent.push_back(values[v].lend(of([v](ChoiceBlock& p) { return &p.regressors()[v]; })));
    }
    MORVIK_TRY(choices.capture(position, discount->lend(of([](ChoiceBlock& p) { return &p.discount(); })),
                               std::move(lent)));
    bool any_continuation = false;
    for (std::size_t b = 0; b < blocks; ++b) any_continuation = any_continuation || parts[b]->continuation() != nullptr;
    const ValueVector* c = nullptr;
    if (any_continuation) {
      c = &continuation->whole(
          of([](ChoiceBlock& p) { return p.continuation() != nullptr ? p.continuation() : &kNoValue; }));
    }
    const ValueVector& x = amount->whole(of([](ChoiceBlock& p) { return &p.amount(); }));
    RegressionChoices::Survey surveyed;
    for (const RegressionChoices::Survey& part : surveys) surveyed.add(part);
    choices.fit(position, parts[0]->kind(), x, c, &surveyed);
    RegressionChoices::Captured back = choices.release(position);
    discount->give_back(std::move(back.discount));
    for (std::size_t v = 0; v < regressors; ++v) values[v].give_back(std::move(back.values[v]));
    const double* fit = choices.coefficients().data() + position * row_width;
    MORVIK_TRY(each_block(source, [&](std::size_t b, std::size_t) -> Result<void> {
      MORVIK_TRY(parts[b]->resume(fit));
      return settle_block(b);
    }));
    for (std::size_t b = 0; b < blocks; ++b) {
      if (waiting[b] != waiting[0]) return fail(Error("blocks settled out of step"));
    }
  }

  fits.rows = choices.rows();
  fits.coefficients = choices.coefficients();
  // Counted over the blocks, divided as a run over all paths divides.
  std::vector<std::size_t> taken(rows.size(), 0);
  double seconds = choices.seconds();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::vector<std::size_t> mine = parts[b]->first_taken_counts();
    for (std::size_t r = 0; r < taken.size(); ++r) taken[r] += mine[r];
    seconds += parts[b]->seconds();
  }
  fits.exercise_probability.assign(rows.size(), 0.0);
  for (std::size_t r = 0; r < taken.size(); ++r) {
    fits.exercise_probability[r] = paths == 0 ? 0.0 : static_cast<double>(taken[r]) / static_cast<double>(paths);
  }
  fits.seconds = seconds;
  Gathered pathwise(paths);
  std::vector<ValueVector> pathwise_parts(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    MORVIK_TRY_ASSIGN(pathwise_parts[b], parts[b]->take_pathwise());
    pathwise.put(pathwise_parts[b], b, pieces);
    seen[b] = &pathwise_parts[b];
  }
  fits.pathwise_pv = pathwise.lend(seen);
  std::vector<Ledger> ledgers;
  ledgers.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) ledgers.push_back(parts[b]->take_ledger());
  parts.clear();
  return Ledger::joined(paths, ledgers, pieces);
}

}  // namespace morvik
