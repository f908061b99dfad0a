/*
 * Answers asset values for a backtest by calling into Python, taking the interpreter lock only for
 * the length of each call.
 */
#include "python/py_value_source.hpp"

#include "python/call_context.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

Result<double> PyValueSource::value_at(std::string_view asset, std::int64_t time_ms) {
  // Tested before the lock is taken, so the base asset never waits for it.
  if (asset == base_) return 1.0;
  CallContext::Reacquire python;
  if (!python.ready()) return fail(get_value_.failure());
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(asset.data(), static_cast<Py_ssize_t>(asset.size())));
  Ref time = name ? Ref::steal(PyLong_FromLongLong(time_ms)) : Ref();
  auto result = get_value_(state_, {name.get(), time.get()});
  MORVIK_TRY(result);
  double value = 0.0;
  if (!float_of(result->get(), value)) return fail(get_value_.failure());
  return value;
}

}  // namespace morvik::py
