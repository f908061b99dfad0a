// The Monte Carlo path source over the caller's `py_state`:
// `advance(year_fraction)` moves every path and answers the step's discount
// factor, `get_value(name)` answers an asset's value on every path.
#pragma once

#include "core/paths/path_source.hpp"
#include "python/handle.hpp"
#include "python/method_call.hpp"

namespace morvik::py {

class PyPathSource final : public PathSource {
 public:
  // `py_state` is borrowed for the duration of the pricing call.
  explicit PyPathSource(PyObject* py_state);

  // A 1-D float64 array, or any number float() accepts; nothing otherwise.
  Result<std::optional<ValueVector>> advance(double y) override;
  // A 1-D float64 array; nothing for any other answer.
  Result<std::optional<ValueVector>> value(std::string_view asset) override;
  // The same; a contiguous, aligned float64 array in native byte order is
  // read in place (and kept alive until the next call of its kind), any
  // other layout copied once into `holder`.
  Result<std::optional<VectorView>> advance_view(double y, ValueVector& holder) override;
  Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector& holder) override;

 private:
  // Calls `advance(y)` and hands its answer to `from_array` (a 1-D float64
  // array) or `from_number`; nothing when it is neither.
  template <typename Out, typename FromArray, typename FromNumber>
  Result<std::optional<Out>> advance_as(double y, FromArray from_array, FromNumber from_number);
  // Calls `get_value(asset)` and hands a 1-D float64 array to `from_array`.
  template <typename Out, typename FromArray>
  Result<std::optional<Out>> value_as(std::string_view asset, FromArray from_array);

  PyObject* py_state_;
  MethodCall advance_{"advance"};
  MethodCall get_value_{"get_value"};
  // Kept between calls, set and dropped only inside a callback (with the
  // lock) or when the source is destroyed after the run (with the lock).
  Ref step_array_;
  Ref value_array_;
};

}  // namespace morvik::py
