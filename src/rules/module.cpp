// `morvik._rules`: the rules the package must compute exactly as the engine
// does, taken from the core instead of being written again in Python: the
// curve rule, the grid's nodes, and the shared constants. Private to the
// package; `_morvik`'s surface is untouched.
#include <optional>
#include <string>
#include <vector>

#include "core/fd/black_scholes.hpp"
#include "core/fd/mesher.hpp"
#include "core/flags.hpp"
#include "core/market/asset_curve.hpp"
#include "core/market/dataset.hpp"
#include "python/handle.hpp"
#include "python/module_def.hpp"

namespace {

using morvik::py::Ref;

bool doubles_of(PyObject* seq, const char* what, std::vector<double>& out) {
  Ref fast = Ref::steal(PySequence_Fast(seq, what));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (out[static_cast<std::size_t>(i)] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* raise_value_error(const morvik::Error& e) {
  PyErr_SetString(PyExc_ValueError, e.render().c_str());
  return nullptr;
}

PyObject* list_of(std::span<const double> xs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(xs.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(xs[i]);
    if (x == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list.release();
}

// The curve of kind `kind` through the points, as the engine builds it.
std::optional<morvik::AssetCurve> curve_of(const char* kind, PyObject* times_obj, PyObject* values_obj) {
  std::vector<double> times, values;
  if (!doubles_of(times_obj, "times must be a sequence of floats", times) ||
      !doubles_of(values_obj, "values must be a sequence of floats", values)) {
    return std::nullopt;
  }
  auto curve = morvik::AssetCurve::from_points(kind, false, std::move(times), std::move(values));
  if (!curve) return raise_value_error(curve.error()), std::nullopt;
  return std::move(*curve);
}

// curve_log_value(kind, times, values, t) -> L(t); ValueError with the
// engine's text when the curve cannot be built or t is outside it.
PyObject* curve_log_value(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject *times_obj = nullptr, *values_obj = nullptr;
  double t = 0.0;
  if (!PyArg_ParseTuple(args, "sOOd:curve_log_value", &kind, &times_obj, &values_obj, &t)) return nullptr;
  auto curve = curve_of(kind, times_obj, values_obj);
  if (!curve) return nullptr;
  auto l = curve->log_value(t);
  if (!l) return raise_value_error(l.error());
  return PyFloat_FromDouble(*l);
}

// curve_log_values(kind, times, values, ts) -> [L(t) for t in ts]: the curve
// is built once for many times (the package sizes grids from every event).
PyObject* curve_log_values(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject *times_obj = nullptr, *values_obj = nullptr, *ts_obj = nullptr;
  if (!PyArg_ParseTuple(args, "sOOO:curve_log_values", &kind, &times_obj, &values_obj, &ts_obj)) return nullptr;
  auto curve = curve_of(kind, times_obj, values_obj);
  if (!curve) return nullptr;
  std::vector<double> ts;
  if (!doubles_of(ts_obj, "ts must be a sequence of floats", ts)) return nullptr;
  for (double& t : ts) {
    auto l = curve->log_value(t);
    if (!l) return raise_value_error(l.error());
    t = *l;
  }
  return list_of(ts);
}

// grid_nodes(n_x, max_x, offset) -> the mesher's 2·n_x + 1 coordinates, node 0 at the top.
PyObject* grid_nodes(PyObject*, PyObject* args) {
  unsigned long long n_x = 0;
  double max_x = 0.0, offset = 0.0;
  if (!PyArg_ParseTuple(args, "Kd|d:grid_nodes", &n_x, &max_x, &offset)) return nullptr;
  if (auto ok = morvik::fd::check_grid_settings(n_x, max_x, 1.0); !ok) return raise_value_error(ok.error());
  return list_of(morvik::fd::Mesher::uniform(n_x, max_x, offset).nodes());
}

// grid_asset_values(n_x, max_x, offset) -> the modelled asset's value at each
// node of the Black-Scholes grid, as the engine takes it.
PyObject* grid_asset_values(PyObject*, PyObject* args) {
  unsigned long long n_x = 0;
  double max_x = 0.0, offset = 0.0;
  if (!PyArg_ParseTuple(args, "Kdd:grid_asset_values", &n_x, &max_x, &offset)) return nullptr;
  if (auto ok = morvik::fd::check_grid_settings(n_x, max_x, 1.0); !ok) return raise_value_error(ok.error());
  return list_of(morvik::fd::node_spots(morvik::fd::Mesher::uniform(n_x, max_x, offset)));
}

PyMethodDef kFunctions[] = {
    {"curve_log_value", curve_log_value, METH_VARARGS,
     "curve_log_value(kind, times, values, t)\n--\n\nThe curve's log-value at year fraction t, by the engine's rule."},
    {"curve_log_values", curve_log_values, METH_VARARGS,
     "curve_log_values(kind, times, values, ts)\n--\n\nThe curve's log-values at each year fraction of ts."},
    {"grid_nodes", grid_nodes, METH_VARARGS,
     "grid_nodes(n_x, max_x, offset=0.0)\n--\n\nThe grid's node coordinates, descending, as the engine lays them."},
    {"grid_asset_values", grid_asset_values, METH_VARARGS,
     "grid_asset_values(n_x, max_x, offset)\n--\n\nThe Black-Scholes asset's value at each node."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyModule_AddObjectRef(module, "MS_PER_YEAR", Ref::steal(PyFloat_FromDouble(morvik::kMillisPerYear)).get()) < 0) {
    return -1;
  }
  Ref limit = Ref::steal(PyLong_FromUnsignedLong(morvik::kFlagLimit));
  if (PyModule_AddObjectRef(module, "FLAG_LIMIT", limit.get()) < 0) return -1;
  return 0;
}

PyModuleDef kModule = morvik::py::module_def("morvik._rules", "The engine's rules for the package.", kFunctions,
                                              morvik::py::module_slots<exec_module>);

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rules(void) { return PyModuleDef_Init(&kModule); }
