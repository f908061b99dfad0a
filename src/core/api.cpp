#include "core/api.hpp"

#include <utility>

#include "core/engine/backtest_model.hpp"
#include "core/engine/constant_value_source.hpp"
#include "core/engine/driver.hpp"
#include "core/engine/fixed_model.hpp"
#include "core/fd/backward_run.hpp"

namespace morvik::api {

namespace {

template <class Model, class Params>
Result<Priced> fd_price(const Timetable& timetable, const Params& params) {
  const Model model(params);
  MORVIK_TRY_ASSIGN(Ledger ledger, fd::backward_run(params.settings, timetable, model), evaluation_failure());
  MORVIK_TRY_ASSIGN(const double price, fd::read_price(ledger, params.settings.n_x), evaluation_failure());
  return Priced{price, std::move(ledger), params.settings.flags};
}

}  // namespace

Result<Priced> fixed_price(const Timetable& timetable, FixedSettings settings) {
  FixedModel model(std::move(settings.dataset), settings.pricing_ts, settings.flags);
  MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
  MORVIK_TRY_ASSIGN(const double price, fixed_price_value(ledger), evaluation_failure());
  return Priced{price, std::move(ledger), settings.flags};
}

Result<Priced> mc_price(const Timetable& timetable, const McSettings& settings, PathSource& paths) {
  McModel model(settings, paths);
  MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
  MORVIK_TRY_ASSIGN(const double price, mc_price_value(ledger), evaluation_failure());
  return Priced{price, std::move(ledger), settings.flags};
}

Result<Priced> fd_hullwhite_price(const Timetable& timetable, const fd::HullWhiteFd& params) {
  return fd_price<fd::HullWhiteModel>(timetable, params);
}

Result<Priced> fd_blackscholes_price(const Timetable& timetable, const fd::BlackScholesFd& params) {
  return fd_price<fd::BlackScholesModel>(timetable, params);
}

Result<Ledger> backtest(const Timetable& timetable, ValueSource& values) {
  BacktestModel model(values);
  MORVIK_TRY_ASSIGN(Ledger ledger, run_valuation(model, timetable), evaluation_failure());
  return ledger;
}

Result<Ledger> backtest_constant(const Timetable& timetable, std::string base) {
  ConstantValueSource values(std::move(base));
  return backtest(timetable, values);
}

}  // namespace morvik::api
