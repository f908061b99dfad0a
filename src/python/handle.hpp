// Owning handle of a PyObject reference. Every reference the adapter holds
// lives in one of these; there is no naked Py_INCREF/Py_DECREF elsewhere.
// All adapter code runs with the interpreter lock held, except the core's
// run itself: the entry functions release the lock around the engine, and
// every implementation of a core seam that calls Python (an expression, a
// path or value source, statistics) starts with a CallContext::Reacquire
// (call_context.hpp), which takes the lock back for the callback.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvik::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null after a failed call).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref& operator=(const Ref& o) {
    Ref tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace morvik::py
