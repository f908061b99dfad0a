// A method of the caller's py_state, called once per event or step: its
// interned name is made once, and a failure is rendered as
// "Error in Python method '{}', caused by \n{}".
#pragma once

#include <initializer_list>
#include <string>

#include "core/error.hpp"
#include "python/handle.hpp"

namespace morvik::py {

class MethodCall {
 public:
  explicit MethodCall(const char* name) : text_(name) {}

  // self.<name>(*args). An argument may be null after a failed conversion:
  // the pending exception is then the failure.
  Result<Ref> operator()(PyObject* self, std::initializer_list<PyObject*> args);

  // The rendered method error around the pending exception.
  Error failure() const;

 private:
  const char* text_;
  Ref name_;
};

}  // namespace morvik::py
