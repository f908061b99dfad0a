// The `_morvik` module: multi-phase initialisation, no module state, six
// pricing builtins, fixed_price_many, events_capsules and reusing_buffers
// added by the exec slot, and the native paths (their type and two
// factories).
#include "core/block_cache.hpp"
#include "python/call_context.hpp"
#include "python/entry.hpp"
#include "python/events_export.hpp"
#include "python/module_def.hpp"
#include "python/native_paths.hpp"
#include "python/numpy_api.hpp"

namespace {


// fn(*args, **kwargs) with the core's large buffers kept for reuse by the
// engine calls it makes on this thread, all freed when it returns.
PyObject* reusing_buffers(PyObject*, PyObject* args, PyObject* kwargs) {
  // The first positional argument is the function and the rest are passed on: reusing_buffers(f,
  // 1, 2) has n = 3, and the slice from 1 to 3 is (1, 2). With f alone the slice is an empty
  // tuple, which PyObject_Call still needs.
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "reusing_buffers() missing the function to call");
    return nullptr;
  }
  const morvik::py::Ref rest = morvik::py::Ref::steal(PyTuple_GetSlice(args, 1, n));
  if (!rest) return nullptr;
  // Must be a named local: it then lives until the call below has returned, and ends on failure as
  // well as on success.
  const morvik::BlockScope scope;
  // kwargs is null when no keywords were given, which PyObject_Call accepts. The result is passed
  // on unchanged, including null with the function's exception pending.
  return PyObject_Call(PyTuple_GET_ITEM(args, 0), rest.get(), kwargs);
}

// CPython stores a PyCFunction and picks the real signature from the METH_ flags, so the flags
// beside an entry must match the function's parameters. The step through void (*)() keeps
// compilers from warning about a cast between unlike function types.
#define MORVIK_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// A function object keeps a pointer to its entry, so the table needs static storage. exec_module
// walks it by its array bounds, hence no null entry at the end. CPython takes the part of a doc
// before the "--" line as the function's text signature.
PyMethodDef kFunctions[] = {
    {"mc_price", MORVIK_FASTCALL(morvik::py::mc_price), METH_FASTCALL | METH_KEYWORDS,
     "mc_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using monte carlo simulation. "
     "Wraps the module's Monte Carlo calculation routine: the paths are simulated by py_state "
     "(advance, get_value) and the price is the mean of track 0 over the paths."},
    {"fixed_price", MORVIK_FASTCALL(morvik::py::fixed_price), METH_FASTCALL | METH_KEYWORDS,
     "fixed_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using the deterministic forward "
     "and discount curves of the dataset. Wraps the module's fixed-pricing calculation routine: the price "
     "is the value of track 0 on its single path."},
    {"fd_hullwhite_price", MORVIK_FASTCALL(morvik::py::fd_hullwhite_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_hullwhite_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid. "
     "Wraps the module's Hull-White finite-difference calculation routine: Crank-Nicolson rollback of "
     "every track, the price being track 0 at the centre node."},
    {"fd_blackscholes_price", MORVIK_FASTCALL(morvik::py::fd_blackscholes_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_blackscholes_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid. "
     "Wraps the module's Black-Scholes finite-difference calculation routine: Crank-Nicolson rollback "
     "in the logarithm of one asset, the price being track 0 at the centre node."},
    {"backtest_csv", MORVIK_FASTCALL(morvik::py::backtest_csv), METH_FASTCALL | METH_KEYWORDS,
     "backtest_csv(events_rb, py_state, _filename, base, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and replays it against constant observed values "
     "(every asset but the base is worth 100, the base 1; _filename is not read). Wraps the module's "
     "backtest routine; reports every event's cashflows through py_state.set_stat and returns None."},
    {"backtest_py", MORVIK_FASTCALL(morvik::py::backtest_py), METH_FASTCALL | METH_KEYWORDS,
     "backtest_py(events_rb, py_state, expressions, base)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and replays it against observed values asked of "
     "py_state.get_value(name, time_ms). Wraps the module's backtest routine; reports every event's "
     "cashflows through py_state.set_stat and returns None."},
    {"fixed_price_many", MORVIK_FASTCALL(morvik::py::fixed_price_many), METH_FASTCALL | METH_KEYWORDS,
     "fixed_price_many(events_list, dataset)\n--\n\n"
     "fixed_price(events_rb, None, dataset, {}) of every batch in events_list (a list or tuple) on the one "
     "dataset, with the interpreter lock released once for them all: a list in the same order holding each "
     "price, or the exception fixed_price would raise for that batch (the same type and text). The dataset "
     "is read once; the statistics FIXED's FLAGS ask for are not made."},
    {"events_capsules", MORVIK_FASTCALL(morvik::py::events_capsules), METH_FASTCALL,
     "events_capsules(time, track, op, quantity, unit, tracks, ops, units, /)\n--\n\n"
     "The Arrow PyCapsule pair (schema, array) of an events batch made from its columns without pyarrow: "
     "time, track, op and unit one-dimensional int64 buffers of one length (track, op and unit the keys of "
     "the dictionaries tracks, ops and units, sequences of str), quantity a float64 one. The values are "
     "copied. The pricing builtins take the pair from any object whose __arrow_c_array__ returns it."},
    {"reusing_buffers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reusing_buffers)),
     METH_VARARGS | METH_KEYWORDS,
     "reusing_buffers(fn, /, *args, **kwargs)\n--\n\n"
     "fn(*args, **kwargs), with the large value buffers that the engine calls made inside it on this thread "
     "free kept and handed out again for the same size, instead of given back to the system (whose fresh "
     "pages each run would touch again). At most 512 MiB is kept; all of it is freed when fn returns. The "
     "results are the same bits."},
};

// Runs while the module is being imported: 0 is success, and -1 with an exception pending makes
// the import fail.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the exec slot expects a module");
    return -1;
  }
  if (morvik::py::init_numpy() < 0) return -1;
  if (morvik::py::remember_main_thread() < 0) return -1;
  // Adding the functions one by one keeps their order in the module dict.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  // PyModule_GetNameObject returns a new reference, which the handle releases on every way out.
  morvik::py::Ref name = morvik::py::Ref::steal(module_name);
  for (PyMethodDef& def : kFunctions) {
    // The module is bound as self, so it arrives as the first argument of each builtin, and its
    // name becomes the function's __module__.
    morvik::py::Ref fn = morvik::py::Ref::steal(PyCMethod_New(&def, module, name.get(), nullptr));
    if (!fn) return -1;
    // PyModule_AddObjectRef does not steal the reference, so fn still gives up its own at the end
    // of each turn.
    if (PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return morvik::py::add_native_paths(module);
}

// The interpreter goes on using the definition after PyInit__morvik has returned, so it must have
// static storage.
PyModuleDef kModule = morvik::py::module_def("_morvik", "basic", nullptr, morvik::py::module_slots<exec_module>);

}  // namespace

// Returns the definition, not a module: under multi-phase initialisation the interpreter creates
// the module from it and then runs exec_module. Import looks the symbol up as PyInit_ plus the
// module's name, so a rename must change both; C linkage and default visibility keep it findable.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__morvik(void) { return PyModuleDef_Init(&kModule); }
