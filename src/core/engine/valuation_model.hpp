// What a model supplies to the execution driver (fixed pricing, backtests,
// Monte Carlo). The finite-difference engines drive the ledger their own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/ledger/ledger.hpp"
#include "core/value_vector.hpp"
#include "core/vector_view.hpp"

namespace morvik {

class Timetable;

class ValuationModel {
 public:
  virtual ~ValuationModel() = default;
  // `current_time` before the first event, in milliseconds.
  virtual std::int64_t start_time() const = 0;
  // Length of the ledger's vectors.
  virtual std::size_t width() const = 0;
  virtual Flags flags() const = 0;
  // Brings the running discount to event time t. A failure ends the run as it
  // is, without the event wrapper.
  virtual Result<void> advance(ValueVector& discount, std::int64_t t) = 0;
  // Value vector of a named asset at event time t; the driver wraps failures
  // with the event.
  virtual Result<ValueVector> asset_value(std::string_view name, std::int64_t t) = 0;
  // The same value for immediate use: a view valid until the next call to
  // the model, which may lend its own buffer; by default kept in `holder`.
  virtual Result<VectorView> asset_view(std::string_view name, std::int64_t t, ValueVector& holder) {
    auto value = asset_value(name, t);
    MORVIK_TRY(value);
    holder = std::move(*value);
    return VectorView::of(holder);
  }
  // True when consecutive `+` rows of a track may be summed as they come
  // (forwards) instead of in settlement's order, so that the last bits of
  // a sum may differ from the row-by-row ones. The choice is the model's
  // alone, never the flags': with cashflows recorded the driver still
  // records each row's own amount, at the row.
  virtual bool folds_sums() const { return false; }
  // Cause text for an event whose time is null.
  virtual std::string_view null_time_message() const = 0;
  // The settled ledger by a faster path of the model's own, or nothing: the
  // driver then runs the rows one by one. A model offers it only where the
  // result is the general path's, and leaves every failure to that path.
  virtual std::optional<Ledger> run_columnar(const Timetable&) { return std::nullopt; }
};

}  // namespace morvik
