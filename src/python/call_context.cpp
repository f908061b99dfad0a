#include "python/call_context.hpp"

#include "python/py_error.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace morvik::py {

namespace {

thread_local CallContext* t_current = nullptr;

// 0 until the module records it; signal handlers run only on this thread.
std::atomic<unsigned long> g_main_thread{0};

// What one more nested call needs, with room to spare: the entry, the
// engine and a callback's Python frames take a few KiB per level; this keeps
// far from the end even under the sanitizers' larger frames.
constexpr std::uintptr_t kStackReserve = 256 * 1024;

// The lowest usable address of the calling thread's stack, read once per
// thread (for the main thread glibc reads /proc/self/maps); 0 when unknown.
std::uintptr_t stack_low() {
  thread_local std::uintptr_t low = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  return low;
}

}  // namespace

int remember_main_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) return -1;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  g_main_thread.store(id, std::memory_order_relaxed);
  return 0;
}

CallContext::CallContext()
    : outer_(t_current), main_thread_(PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed)) {
  t_current = this;
}

CallContext::~CallContext() { t_current = outer_; }

CallContext* CallContext::current() { return t_current; }

bool CallContext::stack_has_room() {
  const std::uintptr_t low = stack_low();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here < low || here - low >= kStackReserve) return true;
  PyErr_Format(PyExc_RecursionError,
               "maximum recursion depth exceeded while pricing: less than %u KiB of the thread's stack left",
               static_cast<unsigned>(kStackReserve / 1024));
  return false;
}

void CallContext::end_with(Ref exc) {
  if (!ending_ && exc) ending_ = std::move(exc);
}

PyObject* CallContext::finish(PyObject* result) {
  if (!ending_) return result;
  Py_XDECREF(result);
  PyErr_Clear();  // the run's own error, which the kept exception caused
  restore_exception(std::move(ending_));
  return nullptr;
}

bool CallContext::stop_requested() {
  if (ending_) return true;
  if (!main_thread_) return false;
  // Runs on the call's thread from inside the core, which may hold the lock
  // released.
  const bool reacquire = released_ != nullptr;
  if (reacquire) PyEval_RestoreThread(released_);
  if (PyErr_CheckSignals() < 0) end_with(fetch_exception());
  if (reacquire) released_ = PyEval_SaveThread();
  return static_cast<bool>(ending_);
}

CallContext::Reacquire::Reacquire() : context_(t_current) {
  if (context_ != nullptr && context_->released_ != nullptr) {
    PyEval_RestoreThread(context_->released_);
    context_->released_ = nullptr;
    reacquired_ = true;
  }
  if (context_ != nullptr && context_->ending_) return;
  guarded_ = Py_EnterRecursiveCall(" in a callback of the engine") == 0;
  ready_ = guarded_;
}

CallContext::Reacquire::~Reacquire() {
  if (guarded_) Py_LeaveRecursiveCall();
  if (reacquired_) context_->released_ = PyEval_SaveThread();
}

}  // namespace morvik::py
