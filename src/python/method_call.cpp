/*
 * Calls a named method on a Python object and turns a failure into a method error. Past the lock
 * check, each failing step leaves an exception pending, and failure() consumes it to build the
 * text.
 */
#include "python/method_call.hpp"

#include <array>

#include "python/py_error.hpp"

namespace morvik::py {

Error MethodCall::failure() const { return call_error::method(text_, take_exception_text()); }

Result<Ref> MethodCall::operator()(PyObject* self, std::initializer_list<PyObject*> args) {
  // A seam that forgot CallContext::Reacquire fails here instead of
  // corrupting the interpreter.
  if (!PyGILState_Check()) return fail(Error(std::string("internal error: '") + text_ + "' called without the interpreter lock"));
  if (!name_) {
    // If interning fails, name_ stays null and the next call tries again.
    name_ = Ref::steal(PyUnicode_InternFromString(text_));
    if (!name_) return fail(failure());
  }
  // self takes slot 0, so at most three arguments fit.
  std::array<PyObject*, 4> stack{self};
  if (args.size() + 1 > stack.size()) {
    PyErr_SetString(PyExc_SystemError, "too many arguments for a py_state method");
    return fail(failure());
  }
  std::size_t n = 1;
  for (PyObject* arg : args) {
    // Tested before the call, so that Python code never runs with the conversion's exception still
    // pending.
    if (arg == nullptr) return fail(failure());
    stack[n++] = arg;
  }
  Ref result = Ref::steal(PyObject_VectorcallMethod(name_.get(), stack.data(), n, nullptr));
  if (!result) return fail(failure());
  return result;
}

}  // namespace morvik::py
