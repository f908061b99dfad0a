/*
 * Turns the source's single quote into a one-element vector, or returns its error.
 */
#include "core/engine/backtest_model.hpp"

namespace morvik {

Result<ValueVector> BacktestModel::asset_value(std::string_view name, std::int64_t t) {
  auto value = source_.value_at(name, t);
  MORVIK_TRY(value);
  return ValueVector(*value);
}

}  // namespace morvik
