// The core's entry points: each engine as one plain function over core values
// (a built Timetable, the parsed settings with their Dataset, and the seams
// through which the caller's world is asked), returning the result or one
// chained error that already carries the outermost sentence
// ("Error during model evaluation, caused by\n...").
//
// No function here calls back into the caller except through the seams
// (PathSource, ValueSource and the Timetable's Expressions), so a caller may
// run them without holding any lock of its own beyond what its seams take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/driver.hpp"
#include "core/engine/mc_model.hpp"
#include "core/engine/sources.hpp"
#include "core/error.hpp"
#include "core/fd/black_scholes.hpp"
#include "core/fd/hull_white.hpp"
#include "core/flags.hpp"
#include "core/ledger/ledger.hpp"
#include "core/market/dataset.hpp"
#include "core/paths/block_source.hpp"
#include "core/paths/path_source.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik::api {

// A price with the settled Ledger it was read from; the statistics the flags
// ask for ("PV_VEC", "CHOICES", "CASHFLOW") are taken from the ledger.
struct Priced {
  double price = 0.0;
  Ledger ledger;
  Flags flags = 0;
  // What Monte Carlo with regression choices found, when the MC settings ask for them.
  std::optional<ChoiceFits> fits;
};

// The FIXED block: the market, the pricing time and the flags.
struct FixedSettings {
  Dataset dataset;
  std::int64_t pricing_ts = 0;
  Flags flags = 0;
};

// Deterministic pricing: forwards and the discount curve, one path.
Result<Priced> fixed_price(const Timetable& timetable, FixedSettings settings);
// Monte Carlo over the caller's paths: the mean of track 0. With regression
// choices, frozen coefficients that do not match the contract's choice rows
// are a dataset failure ("Error while parsing Dataset, caused by\n...").
Result<Priced> mc_price(const Timetable& timetable, const McSettings& settings, PathSource& paths);
// The same on a native source: on more than one thread and for a contract
// without callables, the blocks of paths valued apart on its threads (with
// regression choices they settle in lockstep, each choice row fitted once
// over every block's candidates); else the whole width at once with the
// source's steps on its threads. Either way the bits are the same.
Result<Priced> mc_price(const Timetable& timetable, const McSettings& settings, BlockSource& paths);
// The two finite-difference grids: track 0 at the centre node.
Result<Priced> fd_hullwhite_price(const Timetable& timetable, const fd::HullWhiteFd& params);
Result<Priced> fd_blackscholes_price(const Timetable& timetable, const fd::BlackScholesFd& params);
// A replay against observed values: the ledger with every event's cashflow.
Result<Ledger> backtest(const Timetable& timetable, ValueSource& values);
// The same against constant values: the base asset 1, every other asset 100.
Result<Ledger> backtest_constant(const Timetable& timetable, std::string base);

}  // namespace morvik::api
