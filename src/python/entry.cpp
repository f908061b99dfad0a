// The common road of the entry functions: match the arguments, import the
// events, check the dictionaries, build the Timetable, then hand over to the
// engine's runner (engines.hpp).
#include "python/entry.hpp"

#include <exception>
#include <new>
#include <vector>

#include "python/args.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/events_import.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// Internal faults (an allocation that cannot be satisfied) become Python
// exceptions at the boundary instead of ending the interpreter. Each call
// gets its own CallContext (the lock, the exception that ends the call).
template <class F>
PyObject* guarded(F&& body) {
  // The context lives inside the try, so an exception that leaves the body first restores the
  // outer context. If the core was running without the lock, the unwinding also takes the lock
  // back, which the handlers need because they call Python.
  try {
    CallContext call;
    if (!CallContext::stack_has_room()) return nullptr;
    // The body runs first, and finish then has the last word: when a callback or signal left an
    // exception that ends the call, a result already made is dropped and that exception is raised
    // instead.
    return call.finish(body());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to stand before the general
    // one, or a run that is too large would surface as SystemError.
    PyErr_SetString(PyExc_MemoryError,
                    "the engine could not allocate the memory this run needs: lower PATHS or N_X, the number of "
                    "rows, or the statistics asked for in FLAGS");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    return nullptr;
  }
}

// Subclasses of dict pass as well. On failure the TypeError is set before raise_argument_error is
// called with the function and parameter names; the caller then only has to return nullptr.
bool require_dict(const char* function, const char* parameter, PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  PyErr_SetString(PyExc_TypeError, not_instance_text(obj, "dict").c_str());
  raise_argument_error(function, parameter);
  return false;
}

bool require_str(const char* function, const char* parameter, PyObject* obj, std::string& out) {
  if (utf8_of(obj, out)) return true;
  raise_argument_error(function, parameter);
  return false;
}

// Null means the import failed and an exception is pending, so callers return nullptr at once.
std::shared_ptr<ImportedBatch> import_argument(const char* function, PyObject* events_rb) {
  auto batch = import_events(events_rb);
  if (!batch) raise_argument_error(function, "events_rb");
  return batch;
}

using Runner = PyObject* (*)(const Timetable&, PyObject*, PyObject*);

// events_rb, py_state, dataset, expressions
PyObject* pricing_entry(const char* function, Runner run, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // The batch is imported before the dictionaries are checked, so when both are bad the caller
  // hears about events_rb. py_state is passed on unchecked; reading it is left to the runner.
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 4> kNames{"events_rb", "py_state", "dataset", "expressions"};
    // Plain pointers that nothing here releases: the caller's arguments keep the objects alive for
    // the length of the call.
    std::array<PyObject*, 4> a{};
    if (!match_arguments(function, kNames.data(), kNames.size(), args, nargs, kwnames, a.data())) return nullptr;
    auto batch = import_argument(function, a[0]);
    if (!batch) return nullptr;
    // The short circuit stops at the first bad argument, so the second check never runs with an
    // exception already pending.
    if (!require_dict(function, "dataset", a[2]) || !require_dict(function, "expressions", a[3])) return nullptr;
    // The batch is given up here and must not be used afterwards. The timetable is a local of this
    // body and outlives the run, which takes it by reference.
    auto timetable = build_timetable(std::move(batch), a[3]);
    if (!timetable) return raise_runtime(timetable_failure_text(timetable.error()));
    return run(*timetable, a[1], a[2]);
  });
}

}  // namespace

// The name passed along is the one used in argument errors, so it has to match the name Python
// callers use. The first parameter, the module, is not needed.
PyObject* mc_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry("mc_price", run_mc_price, args, nargs, kwnames);
}
PyObject* fixed_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry("fixed_price", run_fixed_price, args, nargs, kwnames);
}
PyObject* fd_hullwhite_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry("fd_hullwhite_price", run_fd_hullwhite_price, args, nargs, kwnames);
}
PyObject* fd_blackscholes_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry("fd_blackscholes_price", run_fd_blackscholes_price, args, nargs, kwnames);
}

// events_list, dataset: fixed_price(events_rb, None, dataset, {}) of each
// batch, with one release of the lock for them all.
PyObject* fixed_price_many(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kFn = "fixed_price_many";
    static constexpr std::array<const char*, 2> kNames{"events_list", "dataset"};
    std::array<PyObject*, 2> a{};
    if (!match_arguments(kFn, kNames.data(), kNames.size(), args, nargs, kwnames, a.data())) return nullptr;
    // Only lists and tuples, with their subclasses, are taken; a generator or another iterable is
    // refused with TypeError.
    if (!PyList_Check(a[0]) && !PyTuple_Check(a[0])) {
      PyErr_SetString(PyExc_TypeError, not_instance_text(a[0], "list").c_str());
      return raise_argument_error(kFn, "events_list");
    }
    if (!require_dict(kFn, "dataset", a[1])) return nullptr;
    // A copy of the items: importing a batch runs Python, which could change the caller's list.
    Ref items = Ref::steal(PySequence_Tuple(a[0]));
    if (!items) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    // Two parallel vectors in which each index ends up filled on exactly one side. With three
    // items and a bad second one, batches holds a batch, null and a batch, while refused holds
    // only the exception at index 1.
    std::vector<std::shared_ptr<ImportedBatch>> batches(static_cast<std::size_t>(n));
    std::vector<Ref> refused(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto batch = import_events(PyTuple_GET_ITEM(items.get(), i));
      if (batch) {
        batches[static_cast<std::size_t>(i)] = std::move(batch);
        continue;
      }
      // The index goes into the argument's name, so a failure in the second item is reported
      // against events_list[1].
      raise_argument_error(kFn, "events_list[" + std::to_string(i) + "]");
      if (CallContext::current()->ending()) return nullptr;  // Ctrl-C while importing: the call ends
      // The exception is taken out of the interpreter's pending state, because the loop goes on to
      // import the next item and that must not start with an error set.
      refused[static_cast<std::size_t>(i)] = fetch_exception();
    }
    return run_fixed_prices(std::move(batches), std::move(refused), a[1]);
  });
}

// events_rb, py_state, expressions, base
PyObject* backtest_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kFn = "backtest_py";
    static constexpr std::array<const char*, 4> kNames{"events_rb", "py_state", "expressions", "base"};
    std::array<PyObject*, 4> a{};
    if (!match_arguments(kFn, kNames.data(), kNames.size(), args, nargs, kwnames, a.data())) return nullptr;
    auto batch = import_argument(kFn, a[0]);
    if (!batch) return nullptr;
    std::string base;
    // Here expressions comes before base, the reverse of backtest_csv, so the indices into a
    // differ between the two functions.
    if (!require_dict(kFn, "expressions", a[2]) || !require_str(kFn, "base", a[3], base)) return nullptr;
    auto timetable = build_timetable(std::move(batch), a[2]);
    if (!timetable) return raise_runtime(timetable_failure_text(timetable.error()));
    return run_backtest_py(*timetable, a[1], std::move(base));
  });
}

// events_rb, py_state, _filename, base, expressions
PyObject* backtest_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kFn = "backtest_csv";
    static constexpr std::array<const char*, 5> kNames{"events_rb", "py_state", "_filename", "base", "expressions"};
    std::array<PyObject*, 5> a{};
    if (!match_arguments(kFn, kNames.data(), kNames.size(), args, nargs, kwnames, a.data())) return nullptr;
    auto batch = import_argument(kFn, a[0]);
    if (!batch) return nullptr;
    std::string filename, base;
    // Checked in the order of the signature, after the batch, so the first bad argument is the one
    // reported.
    if (!require_str(kFn, "_filename", a[2], filename) || !require_str(kFn, "base", a[3], base) ||
        !require_dict(kFn, "expressions", a[4])) {
      return nullptr;
    }
    auto timetable = build_timetable(std::move(batch), a[4]);
    if (!timetable) return raise_runtime(timetable_failure_text(timetable.error()));
    return run_backtest_csv(*timetable, a[1], std::move(base));
  });
}

}  // namespace morvik::py
