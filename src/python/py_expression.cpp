#include "python/py_expression.hpp"

#include "python/call_context.hpp"
#include "python/numpy_bridge.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// "Expected float or array, received {}" with the string form of the item's
// type; the float conversion's own exception is dropped.
std::string not_convertible_text(PyObject* item) {
  std::string type_text;
  Ref str = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(item))));
  if (!str || !utf8_of(str.get(), type_text)) {
    clear_exception();
    type_text = Py_TYPE(item)->tp_name;
  }
  return "Expected float or array, received " + type_text;
}

// A float64 or bool array as its elements; anything else through the float
// conversion, as a vector of length 1.
Result<ValueVector> convert_item(PyObject* item) {
  if (auto array = read_vector_array(item)) return std::move(*array);
  double value = 0.0;
  if (!float_of(item, value)) {
    clear_exception();
    return fail(call_error::execution(not_convertible_text(item)));
  }
  return ValueVector(value);
}

}  // namespace

Result<std::vector<ValueVector>> PyExpression::evaluate(std::vector<ValueVector> inputs) const {
  // First in, last out: every reference below is dropped with the lock held.
  CallContext::Reacquire python;
  if (!python.ready()) return fail(Error(take_exception_text()));
  // The arrays take the input buffers over: the engine built these vectors
  // for this call, so what the callable does to them stays on its side.
  Ref args = Ref::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
  if (!args) return fail(Error(take_exception_text()));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    Ref array = float64_array(std::move(inputs[k]));
    if (!array) return fail(Error(take_exception_text()));
    PyList_SET_ITEM(args.get(), static_cast<Py_ssize_t>(k), array.release());
  }

  Ref result = Ref::steal(PyObject_CallOneArg(fn_.get(), args.get()));
  if (!result) return fail(Error(take_exception_text()));
  if (!PyList_Check(result.get())) return fail(call_error::execution(not_instance_text(result.get(), "list")));

  std::vector<ValueVector> out;
  // The size is read again on every step: a float conversion may run Python
  // code that changes the list.
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(result.get()); ++k) {
    Ref item = Ref::borrow(PyList_GET_ITEM(result.get(), k));
    auto value = convert_item(item.get());
    MORVIK_TRY(value);
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace morvik::py
