// The value source of `backtest_py`: the base asset is worth 1; every other
// asset is asked of `py_state.get_value(name, time_ms)` each time it is needed.
#pragma once

#include <string>

#include "core/engine/sources.hpp"
#include "python/handle.hpp"
#include "python/method_call.hpp"

namespace morvik::py {

class PyValueSource final : public ValueSource {
 public:
  // `state` is borrowed: it outlives the backtest call.
  PyValueSource(std::string base, PyObject* state) : base_(std::move(base)), state_(state) {}
  Result<double> value_at(std::string_view asset, std::int64_t time_ms) override;

 private:
  std::string base_;
  PyObject* state_;
  MethodCall get_value_{"get_value"};
};

}  // namespace morvik::py
