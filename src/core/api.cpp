#include "core/api.hpp"

#include <new>
#include <utility>
#include <vector>

#include "core/block_cache.hpp"
#include "core/engine/backtest_model.hpp"
#include "core/engine/blocked_run.hpp"
#include "core/engine/constant_value_source.hpp"
#include "core/engine/driver.hpp"
#include "core/engine/fixed_model.hpp"
#include "core/fd/backward_run.hpp"
#include "core/text.hpp"

namespace morvik::api {

namespace {

// An allocation the machine cannot satisfy (a value vector, a ledger record,
// any container of the run) ends the run as an error value, so that no
// exception leaves the core.
template <class F>
auto contained(F&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory", Error::Code::OutOfMemory));
  }
}

// Frozen coefficients must hold one row per choice row of this contract.
Result<void> check_frozen_rows(const RegressionSettings& regression, std::size_t rows) {
  // Without frozen coefficients there is nothing to match, so any row count passes. With 3 choice
  // rows in the contract and 2 frozen rows, the message gives 3 first, then 2.
  if (!regression.frozen || regression.frozen_rows == rows) return {};
  return fail(Error(
      fill("Invalid value for key 'COEFFICIENTS' of MC REGRESSION: the contract has {} choice rows, the array {} rows",
           {std::to_string(rows), std::to_string(regression.frozen_rows)})));
}

template <class Model, class Params>
Result<Priced> fd_run(const Timetable& timetable, const Params& params) {
  const Model model(params);
  MORVIK_TRY_ASSIGN(Ledger ledger, fd::backward_run(params.settings, timetable, model), evaluation_failure());
  // n_x is the index of the centre node: n_x = 200 gives 401 nodes, 0 to 400, with 200 in the
  // middle.
  MORVIK_TRY_ASSIGN(const double price, fd::read_price(ledger, params.settings.n_x), evaluation_failure());
  return Priced{price, std::move(ledger), params.settings.flags, std::nullopt};
}

template <class Model, class Params>
Result<Priced> fd_price(const Timetable& timetable, const Params& params) {
  // The return type is spelled out because contained returns whatever type the lambda does.
  return contained([&]() -> Result<Priced> { return fd_run<Model>(timetable, params); });
}

}  // namespace

Result<Priced> fixed_price(const Timetable& timetable, FixedSettings settings) {
  return contained([&]() -> Result<Priced> {
    // Only the dataset is moved out of settings, so its flags can still be read for the result
    // below.
    FixedModel model(std::move(settings.dataset), settings.pricing_ts, settings.flags);
    MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
    MORVIK_TRY_ASSIGN(const double price, fixed_price_value(ledger), evaluation_failure());
    return Priced{price, std::move(ledger), settings.flags, std::nullopt};
  });
}

namespace {

// Over all paths at once; `chunks`: the runs of paths the fits sum apart.
Result<Priced> mc_whole(const Timetable& timetable, const McSettings& settings, PathSource& paths,
                        std::vector<FitChunk> chunks) {
  // The run's large buffers are reused while it lasts (within a caller's
  // scope, across its runs too); the ledger handed back outlives it and
  // frees its own.
  const BlockScope buffers;
  return contained([&]() -> Result<Priced> {
    McModel model(settings, paths);
    if (!settings.regression) {
      MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
      MORVIK_TRY_ASSIGN(const double price, mc_price_value(ledger), evaluation_failure());
      return Priced{price, std::move(ledger), settings.flags, std::nullopt};
    }
    const RegressionSettings& regression = *settings.regression;
    std::vector<ChoiceRow> rows = choice_rows(timetable);
    MORVIK_TRY(check_frozen_rows(regression, rows.size()), dataset_failure());
    ChoiceFits fits;
    MORVIK_TRY_ASSIGN(Ledger ledger,
                      run_valuation(model, timetable, regression, std::move(rows), fits, std::move(chunks)),
                      evaluation_failure());
    MORVIK_TRY_ASSIGN(const double price, mc_price_value(ledger), evaluation_failure());
    return Priced{price, std::move(ledger), settings.flags, std::move(fits)};
  });
}

}  // namespace

Result<Priced> mc_price(const Timetable& timetable, const McSettings& settings, PathSource& paths) {
  return mc_whole(timetable, settings, paths, {});
}

Result<Priced> mc_price(const Timetable& timetable, const McSettings& settings, BlockSource& paths) {
  // Valued over all paths at once or block by block, a run gives the same
  // bits; on one thread the blocks would only add their rounds.
  if (!values_in_blocks(timetable) || paths.threads() == 1) {
    return mc_whole(timetable, settings, paths, fit_chunks(paths));
  }
  const BlockScope buffers;
  if (settings.regression) {
    return contained([&]() -> Result<Priced> {
      std::vector<ChoiceRow> rows = choice_rows(timetable);
      MORVIK_TRY(check_frozen_rows(*settings.regression, rows.size()), dataset_failure());
      ChoiceFits fits;
      MORVIK_TRY_ASSIGN(Ledger ledger, run_blocked_valuation(settings, timetable, paths, std::move(rows), fits),
                        evaluation_failure());
      MORVIK_TRY_ASSIGN(const double price, mc_price_value(ledger), evaluation_failure());
      return Priced{price, std::move(ledger), settings.flags, std::move(fits)};
    });
  }
  return contained([&]() -> Result<Priced> {
    MORVIK_TRY_ASSIGN(Ledger ledger, run_blocked_valuation(settings, timetable, paths), evaluation_failure());
    MORVIK_TRY_ASSIGN(const double price, mc_price_value(ledger), evaluation_failure());
    return Priced{price, std::move(ledger), settings.flags, std::nullopt};
  });
}

Result<Priced> fd_hullwhite_price(const Timetable& timetable, const fd::HullWhiteFd& params) {
  return fd_price<fd::HullWhiteModel>(timetable, params);
}

Result<Priced> fd_blackscholes_price(const Timetable& timetable, const fd::BlackScholesFd& params) {
  return fd_price<fd::BlackScholesModel>(timetable, params);
}

Result<Ledger> backtest(const Timetable& timetable, ValueSource& values) {
  return contained([&]() -> Result<Ledger> {
    BacktestModel model(values);
    MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
    return ledger;
  });
}

Result<Ledger> backtest_constant(const Timetable& timetable, std::string base) {
  // The source lives in this frame, which is long enough: the model that refers to it ends inside
  // backtest.
  ConstantValueSource values(std::move(base));
  return backtest(timetable, values);
}

}  // namespace morvik::api
