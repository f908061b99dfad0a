#include "python/py_value_source.hpp"

#include "python/py_error.hpp"

namespace morvik::py {

namespace {

EngineError method_failure() {
  return EngineError::message(CallError::method("get_value", take_exception_text()).render());
}

}  // namespace

Result<double, EngineError> PyValueSource::value_at(std::string_view asset, std::int64_t time_ms) {
  if (asset == base_) return 1.0;
  if (!method_name_) {
    method_name_ = Ref::steal(PyUnicode_InternFromString("get_value"));
    if (!method_name_) return fail(method_failure());
  }
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(asset.data(), static_cast<Py_ssize_t>(asset.size())));
  if (!name) return fail(method_failure());
  Ref time = Ref::steal(PyLong_FromLongLong(time_ms));
  if (!time) return fail(method_failure());
  PyObject* args[] = {state_, name.get(), time.get()};
  Ref result = Ref::steal(PyObject_VectorcallMethod(method_name_.get(), args, 3, nullptr));
  if (!result) return fail(method_failure());
  if (PyFloat_CheckExact(result.get())) return PyFloat_AS_DOUBLE(result.get());
  const double value = PyFloat_AsDouble(result.get());
  if (value == -1.0 && PyErr_Occurred()) return fail(method_failure());
  return value;
}

}  // namespace morvik::py
