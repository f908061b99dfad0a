#include "core/engine/fixed_model.hpp"

#include "core/engine/fixed_columnar.hpp"

namespace morvik {

Result<void> FixedModel::advance(ValueVector& discount, std::int64_t t) {
  auto df = dataset_.discount_factor(year_fraction(t, pricing_ts_), discount_cursor_);
  MORVIK_TRY(df);
  discount = ValueVector(*df);
  return {};
}

Result<ValueVector> FixedModel::asset_value(std::string_view name, std::int64_t t) {
  auto fwd = dataset_.forward_value(name, year_fraction(t, pricing_ts_), forward_cursor_);
  MORVIK_TRY(fwd);
  return ValueVector(*fwd);
}

std::optional<Ledger> FixedModel::run_columnar(const Timetable& timetable) {
  return run_fixed_columnar(dataset_, pricing_ts_, flags_, timetable);
}

Result<double> fixed_price_value(const Ledger& ledger) {
  auto track = ledger.track_value(0);
  MORVIK_TRY(track);
  const ValueVector& v = **track;
  // The ledger keeps every track at its width (1 here); guard anyway rather
  // than read past an empty vector.
  if (v.empty()) return fail(Error("Empty PV Vector"));
  return v[0];
}

}  // namespace morvik
