// `morvik._rules`: the rules the package must compute exactly as the engine
// does, taken from the core instead of being written again in Python: the
// curve rule, the grid's nodes, the models' closed forms (Hull-White's B and
// integrated variance, the normal distribution) and the shared constants.
// Private to the package; `_morvik`'s surface is untouched.
#include <optional>
#include <string>
#include <vector>

#include "core/fd/black_scholes.hpp"
#include "core/fd/mesher.hpp"
#include "core/flags.hpp"
#include "core/market/asset_curve.hpp"
#include "core/market/dataset.hpp"
#include "core/models/hull_white.hpp"
#include "core/models/normal.hpp"
#include "python/handle.hpp"
#include "python/module_def.hpp"
#include "python/numpy_api.hpp"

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

// f at every element of x: a float (or int) gives a float, a float64 array
// (or anything NumPy reads as one: a list, an int array, a strided view) an
// array of its shape, C-ordered; a 0-d array gives a float.
template <class F>
PyObject* elementwise(PyObject* x, F f) {
  if (PyFloat_Check(x) || PyLong_Check(x)) {
    const double v = PyFloat_AsDouble(x);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(f(v));
  }
  Ref in = Ref::steal(PyArray_FROM_OTF(x, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
  if (!in) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(in.get());
  if (PyArray_NDIM(array) == 0) return PyFloat_FromDouble(f(*static_cast<const double*>(PyArray_DATA(array))));
  Ref out = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(array), PyArray_DIMS(array), NPY_DOUBLE));
  if (!out) return nullptr;
  const auto* src = static_cast<const double*>(PyArray_DATA(array));
  auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  const npy_intp n = PyArray_SIZE(array);
  for (npy_intp i = 0; i < n; ++i) dst[i] = f(src[i]);
  return out.release();
}

// hull_white_b(kappa, tau) -> (1 − e^(−κτ))/κ at each tau, by the model's one small-κ rule.
PyObject* hull_white_b(PyObject*, PyObject* args) {
  double kappa = 0.0;
  PyObject* tau = nullptr;
  if (!PyArg_ParseTuple(args, "dO:hull_white_b", &kappa, &tau)) return nullptr;
  return elementwise(tau, [kappa](double t) { return morvik::models::hull_white_b(kappa, t); });
}

// hull_white_integrated_variance(kappa, vol, t) -> Var ∫₀ᵗ x at each t.
PyObject* hull_white_integrated_variance(PyObject*, PyObject* args) {
  double kappa = 0.0, vol = 0.0;
  PyObject* t = nullptr;
  if (!PyArg_ParseTuple(args, "ddO:hull_white_integrated_variance", &kappa, &vol, &t)) return nullptr;
  return elementwise(t, [kappa, vol](double s) { return morvik::models::hull_white_integrated_variance(kappa, vol, s); });
}

// normal_cdf(x) -> Φ at each x.
PyObject* normal_cdf(PyObject*, PyObject* x) { return elementwise(x, morvik::models::normal_cdf); }

PyMethodDef kFunctions[] = {
    {"curve_log_value", curve_log_value, METH_VARARGS,
     "curve_log_value(kind, times, values, t)\n--\n\nThe curve's log-value at year fraction t, by the engine's rule."},
    {"curve_log_values", curve_log_values, METH_VARARGS,
     "curve_log_values(kind, times, values, ts)\n--\n\nThe curve's log-values at each year fraction of ts."},
    {"grid_nodes", grid_nodes, METH_VARARGS,
     "grid_nodes(n_x, max_x, offset=0.0)\n--\n\nThe grid's node coordinates, descending, as the engine lays them."},
    {"grid_asset_values", grid_asset_values, METH_VARARGS,
     "grid_asset_values(n_x, max_x, offset)\n--\n\nThe Black-Scholes asset's value at each node."},
    {"hull_white_b", hull_white_b, METH_VARARGS,
     "hull_white_b(kappa, tau)\n--\n\nHull-White's B(tau) = (1 - exp(-kappa tau))/kappa (tau at kappa = 0), at a float "
     "or at every element of an array."},
    {"hull_white_integrated_variance", hull_white_integrated_variance, METH_VARARGS,
     "hull_white_integrated_variance(kappa, vol, t)\n--\n\nThe variance of the integral of Hull-White's factor x "
     "from 0 to t, at a float or at every element of an array."},
    {"normal_cdf", normal_cdf, METH_O,
     "normal_cdf(x)\n--\n\nThe standard normal distribution function, at a float or at every element of an array."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (morvik::py::init_numpy() < 0) return -1;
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
