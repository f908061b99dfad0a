// The state of one entry-function call, for the adapter's own use: the lock
// released while the core runs, the exception that ends the call, and the
// interrupt check the core polls.
//
// Every call runs from start to end on its calling thread and calls back into
// Python only on that thread, so the current call is found through a
// thread-local pointer, saved and restored around nested calls (a phrase
// that prices another contract). Nothing here is shared between calls, and
// nothing relies on the interpreter lock to protect shared state, so the same
// code is correct on free-threaded builds.
//
// The exception that ends the call: an exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit, GeneratorExit), raised by any callback, or
// whatever a signal handler raised while the core polled. It is kept here
// instead of being rendered into the error chain, every later callback of the
// call refuses to run, the core's loops stop at their next poll, and the
// entry function raises it unchanged.
#pragma once

#include <utility>

#include "core/interrupt.hpp"
#include "python/handle.hpp"

namespace morvik::py {

class CallContext final : public InterruptCheck {
 public:
  // Installs the context for the calling thread; the lock must be held.
  CallContext();
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // The innermost call on this thread, or nullptr outside any call.
  static CallContext* current();

  // False, with RecursionError raised, when the thread's stack is nearly
  // used up (a contract whose phrase prices itself again, deeply). Python's
  // recursion limit counts frames, not bytes: on a small thread stack the
  // engine's frames would overflow it first.
  static bool stack_has_room();

  // Runs `core` with the lock released; callbacks take it back (Reacquire).
  template <class F>
  auto without_lock(F&& core) {
    Unlocked unlocked(*this);
    InterruptScope polls(*this);
    return core();
  }

  // Keeps `exc` as the exception that ends the call (the first one wins).
  void end_with(Ref exc);
  bool ending() const { return static_cast<bool>(ending_); }

  // What the entry function returns: `result`, or nullptr with the kept
  // exception raised in place of whatever the run raised.
  PyObject* finish(PyObject* result);

  bool stop_requested() override;

  // Taken by every callback into Python: holds the lock for the callback
  // (reacquiring it when the core runs without it) and enters CPython's
  // recursion guard. `ready()` is false when the callback must not call
  // Python: the call is ending, or the recursion guard raised
  // RecursionError (pending, to be rendered as the callback's failure).
  class Reacquire {
   public:
    Reacquire();
    ~Reacquire();
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;
    bool ready() const { return ready_; }

   private:
    CallContext* context_;
    bool reacquired_ = false;
    bool guarded_ = false;
    bool ready_ = false;
  };

 private:
  class Unlocked {
   public:
    explicit Unlocked(CallContext& c) : c_(c) { c_.released_ = PyEval_SaveThread(); }
    ~Unlocked() {
      PyEval_RestoreThread(c_.released_);
      c_.released_ = nullptr;
    }

   private:
    CallContext& c_;
  };

  CallContext* outer_;
  PyThreadState* released_ = nullptr;  // set while the core runs without the lock
  Ref ending_;
  bool main_thread_;
};

// Runs `core` without the lock when called inside an entry function's call
// (always, in practice); plainly otherwise.
template <class F>
auto without_lock(F&& core) {
  if (CallContext* call = CallContext::current()) return call->without_lock(std::forward<F>(core));
  return core();
}

// Records the main thread's identity (signal handlers run only there); called
// by the module's exec slot.
int remember_main_thread();

}  // namespace morvik::py
