// Small builders for the native tests: event tables from rows, datasets from
// curve points, and expressions and seams written in C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/sources.hpp"
#include "core/market/dataset.hpp"
#include "core/timetable/expression.hpp"
#include "core/timetable/timetable.hpp"
#include "doctest.h"

namespace morvik::testing {

// 365 days of 86,400,000 milliseconds each, with no leap day: 365 × 86,400,000 = 31,536,000,000.
inline constexpr std::int64_t kYear = 31'536'000'000;

struct Row {
  std::int64_t time;
  std::string track;
  std::string op;
  double quantity;
  std::string unit;
};

// Columns over storage that `keepalive` owns; each text column is
// dictionary-encoded in order of first appearance.
inline EventColumns columns_of(const std::vector<Row>& rows) {
  struct Store {
    std::vector<std::int64_t> time, track, op, unit;
    std::vector<double> quantity;
  };
  // The columns keep raw pointers into these vectors, so the storage sits on the heap, where it
  // stays put when the columns are returned or moved.
  auto store = std::make_shared<Store>();
  EventColumns c;
  c.length = rows.size();
  // Tracks "A", "B", "A" give the dictionary {"A", "B"} and the keys 0, 1, 0. The dictionary lives
  // in the column itself, the keys in the store.
  const auto encode = [&](auto field, std::vector<std::int64_t>& keys, DictionaryColumn& column) {
    column.dictionary.is_utf8 = true;
    for (const Row& r : rows) {
      const std::string& text = r.*field;
      std::int64_t key = 0;
      // A linear search that ends with key equal to the dictionary's size when the text is new,
      // which is also the index it gets when appended.
      while (key < static_cast<std::int64_t>(column.dictionary.values.size()) &&
             *column.dictionary.values[static_cast<std::size_t>(key)] != text) {
        ++key;
      }
      if (key == static_cast<std::int64_t>(column.dictionary.values.size())) column.dictionary.values.emplace_back(text);
      keys.push_back(key);
    }
    // Taken only after the last push_back, since growing the vector may reallocate it and leave
    // the pointer dangling.
    column.keys.values = keys.data();
  };
  for (const Row& r : rows) {
    store->time.push_back(r.time);
    store->quantity.push_back(r.quantity);
  }
  encode(&Row::track, store->track, c.track);
  encode(&Row::op, store->op, c.op);
  encode(&Row::unit, store->unit, c.unit);
  c.time.values = store->time.data();
  c.quantity.values = store->quantity.data();
  // Without this the store would die on return and every pointer set above would dangle.
  c.keepalive = store;
  return c;
}

inline Timetable timetable_of(const std::vector<Row>& rows, ExpressionMaps expressions = {}) {
  auto t = build_timetable(columns_of(rows), std::move(expressions));
  // REQUIRE ends the test case on failure, so the dereference below is reached only with a
  // timetable; the conditional reads error() only when there is one.
  REQUIRE_MESSAGE(t.has_value(), (t ? "" : t.error().render()));
  return std::move(*t);
}

// A curve of kind "FORWARDS" or "ZERO_RATES" from (time, value) points.
struct CurveSpec {
  std::string name;
  std::string kind;
  std::vector<double> times;
  std::vector<double> values;
};

inline Dataset dataset_of(const std::string& base, const std::vector<CurveSpec>& curves) {
  Dataset::AssetMap assets;
  for (const CurveSpec& c : curves) {
    // The flag is true just for the curve named as the base. Nothing here checks that such a curve
    // is in the list.
    auto curve = AssetCurve::from_points(c.kind, c.name == base, c.times, c.values);
    REQUIRE_MESSAGE(curve.has_value(), (curve ? "" : curve.error().render()));
    assets.emplace(c.name, std::move(*curve));
  }
  return Dataset(base, std::move(assets));
}

// A flat market: USD discounting at `rate`, STK a forward growing at `rate` from `spot`.
inline Dataset flat_market(double rate = 0.05, double spot = 100.0) {
  // With the defaults the forward runs from 100 at time 0 to 100 · exp(0.05 · 10) ≈ 164.87 at time
  // 10.
  return dataset_of("USD", {{"USD", "ZERO_RATES", {0.0, 10.0}, {rate, rate}},
                            {"STK", "FORWARDS", {0.0, 10.0}, {spot, spot * std::exp(rate * 10.0)}}});
}

// An expression computed in C++.
class FnExpression final : public Expression {
 public:
  using Fn = std::function<Result<std::vector<ValueVector>>(std::vector<ValueVector>)>;
  FnExpression(std::vector<std::string> inputs, Fn fn) : inputs_(std::move(inputs)), fn_(std::move(fn)) {}
  const std::vector<std::string>& input_names() const override { return inputs_; }
  // Passes on the function's result or error unchanged, without checking the number of inputs
  // against input_names(). An empty Fn throws std::bad_function_call here, not at construction.
  Result<std::vector<ValueVector>> evaluate(std::vector<ValueVector> inputs) const override {
    return fn_(std::move(inputs));
  }

 private:
  std::vector<std::string> inputs_;
  Fn fn_;
};

inline ExpressionPtr expression(std::vector<std::string> inputs, FnExpression::Fn fn) {
  return std::make_shared<FnExpression>(std::move(inputs), std::move(fn));
}

}  // namespace morvik::testing
