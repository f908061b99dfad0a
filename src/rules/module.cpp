// `morvik._rules`: the rules the package must compute exactly as the engine
// does, taken from the core instead of being written again in Python: the
// curve rule, the grid's nodes, the models' closed forms (Hull-White's B and
// integrated variance, the normal distribution) and the shared constants.
// Private to the package; `_morvik`'s surface is untouched.
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fd/black_scholes.hpp"
#include "core/fd/mesher.hpp"
#include "core/flags.hpp"
#include "core/market/asset_curve.hpp"
#include "core/market/dataset.hpp"
#include "core/models/hull_white.hpp"
#include "core/models/hull_white_prices.hpp"
#include "core/models/normal.hpp"
#include "core/stats/sample.hpp"
#include "python/float_sequence.hpp"
#include "python/handle.hpp"
#include "python/module_def.hpp"
#include "python/numpy_api.hpp"

namespace {

using morvik::py::doubles_of;
using morvik::py::Ref;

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

// standard_error_of_mean(values) -> the standard error of the mean of every
// element of values (a float64 array, or anything NumPy reads as one), read
// in place when it is contiguous float64.
PyObject* standard_error_of_mean(PyObject*, PyObject* values) {
  Ref in = Ref::steal(PyArray_FROM_OTF(values, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
  if (!in) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(in.get());
  const std::span<const double> x(static_cast<const double*>(PyArray_DATA(array)),
                                  static_cast<std::size_t>(PyArray_SIZE(array)));
  double error = 0.0;
  Py_BEGIN_ALLOW_THREADS
  error = morvik::stats::standard_error_of_mean(x);
  Py_END_ALLOW_THREADS
  return PyFloat_FromDouble(error);
}

// -- a curve built once ------------------------------------------------------

constexpr const char* kCurveCapsule = "morvik._rules.curve";

void free_curve(PyObject* capsule) {
  delete static_cast<morvik::AssetCurve*>(PyCapsule_GetPointer(capsule, kCurveCapsule));
}

// curve(kind, times, values) -> the engine's curve, built once, for
// curve_value: a package curve evaluates without rebuilding it every time.
PyObject* curve(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject *times_obj = nullptr, *values_obj = nullptr;
  if (!PyArg_ParseTuple(args, "sOO:curve", &kind, &times_obj, &values_obj)) return nullptr;
  auto built = curve_of(kind, times_obj, values_obj);
  if (!built) return nullptr;
  auto* owned = new morvik::AssetCurve(std::move(*built));
  PyObject* capsule = PyCapsule_New(owned, kCurveCapsule, free_curve);
  if (capsule == nullptr) delete owned;
  return capsule;
}

// Several arguments, each a float or an array, read as columns of one
// length: a float stands for every row, arrays must share one shape. The
// answer has that shape (a float when every argument is one).
template <std::size_t N>
class Columns {
 public:
  bool read(PyObject* const* args, const std::array<const char*, N>& names) {
    for (std::size_t k = 0; k < N; ++k) {
      PyObject* x = args[k];
      if (PyFloat_Check(x) || PyLong_Check(x)) {
        scalar_[k] = PyFloat_AsDouble(x);
        if (scalar_[k] == -1.0 && PyErr_Occurred()) return false;
        continue;
      }
      Ref in = Ref::steal(PyArray_FROM_OTF(x, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
      if (!in) return false;
      auto* array = reinterpret_cast<PyArrayObject*>(in.get());
      if (PyArray_NDIM(array) == 0) {
        scalar_[k] = *static_cast<const double*>(PyArray_DATA(array));
        continue;
      }
      if (shape_) {
        auto* first = reinterpret_cast<PyArrayObject*>(shape_.get());
        if (!PyArray_SAMESHAPE(first, array)) {
          PyErr_Format(PyExc_ValueError, "%s must have the shape of the other arrays", names[k]);
          return false;
        }
      } else {
        shape_ = in;
        size_ = PyArray_SIZE(array);
      }
      data_[k] = static_cast<const double*>(PyArray_DATA(array));
      arrays_[k] = std::move(in);
    }
    return true;
  }

  // f(row) at every row, f taking the N values of the row as an array.
  template <class F>
  PyObject* map(F f) const {
    std::array<double, N> row = scalar_;
    if (!shape_) return PyFloat_FromDouble(f(row));
    auto* shape = reinterpret_cast<PyArrayObject*>(shape_.get());
    Ref out = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(shape), PyArray_DIMS(shape), NPY_DOUBLE));
    if (!out) return nullptr;
    auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (npy_intp i = 0; i < size_; ++i) {
      for (std::size_t k = 0; k < N; ++k) {
        if (data_[k] != nullptr) row[k] = data_[k][i];
      }
      dst[i] = f(row);
    }
    return out.release();
  }

 private:
  std::array<double, N> scalar_{};
  std::array<const double*, N> data_{};
  std::array<Ref, N> arrays_;
  Ref shape_;
  npy_intp size_ = 0;
};

bool expect_args(Py_ssize_t nargs, Py_ssize_t want, const char* name) {
  if (nargs == want) return true;
  PyErr_Format(PyExc_TypeError, "%s takes %zd arguments, not %zd", name, want, nargs);
  return false;
}

bool doubles_at(PyObject* const* args, std::span<double> out) {
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = PyFloat_AsDouble(args[k]);
    if (out[k] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

// The built curve's log-value (or discount factor e^(−L)) at each t.
// ValueError with the engine's text at a time outside the curve; a discount
// factor beyond a double is an OverflowError naming its time.
template <bool Discount>
PyObject* curve_at(PyObject* const* args, Py_ssize_t nargs, const char* name) {
  if (!expect_args(nargs, 2, name)) return nullptr;
  const auto* c = static_cast<const morvik::AssetCurve*>(PyCapsule_GetPointer(args[0], kCurveCapsule));
  if (c == nullptr) return nullptr;
  std::optional<morvik::Error> failed;
  double overflow_at = std::nan("");
  const auto at = [&](double t) {
    auto l = c->log_value(t);
    if (!l) {
      if (!failed) failed = l.error();
      return 0.0;
    }
    if constexpr (!Discount) {
      return *l;
    } else {
      // As the package's Curve.discount: past e^709.78 a double overflows.
      if (-*l > 709.78 && std::isnan(overflow_at)) overflow_at = t;
      return std::exp(-*l);
    }
  };
  Ref out;
  if (PyFloat_CheckExact(args[1])) {
    out = Ref::steal(PyFloat_FromDouble(at(PyFloat_AS_DOUBLE(args[1]))));
  } else {
    Columns<1> t;
    if (!t.read(args + 1, {"t"})) return nullptr;
    out = Ref::steal(t.map([&](const std::array<double, 1>& row) { return at(row[0]); }));
  }
  if (failed) return raise_value_error(*failed);
  if (!std::isnan(overflow_at)) {
    PyErr_Format(PyExc_OverflowError, "the discount factor at time %R overflows a double",
                 Ref::steal(PyFloat_FromDouble(overflow_at)).get());
    return nullptr;
  }
  return out.release();
}

// curve_value(curve, t) -> the built curve's log-value at each t.
PyObject* curve_value(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return curve_at<false>(args, nargs, "curve_value");
}

// curve_discount(curve, t) -> e^(−L) at each t: the discount factor of a zero-rate curve.
PyObject* curve_discount(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return curve_at<true>(args, nargs, "curve_discount");
}

// hull_white_bond_at(kappa, vol, t, maturity, p_t, p_maturity, x) -> P(t, T)
// when the factor stands at x, at floats or at every row of arrays.
PyObject* hull_white_bond_at(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 7, "hull_white_bond_at")) return nullptr;
  std::array<double, 2> params{};
  if (!doubles_at(args, params)) return nullptr;
  const morvik::models::HullWhite model(params[0], params[1]);
  Columns<5> cols;
  if (!cols.read(args + 2, {"t", "maturity", "p_t", "p_maturity", "x"})) return nullptr;
  return cols.map([&](const std::array<double, 5>& r) {
    return morvik::models::bond_at(model, r[0], r[1], r[2], r[3], r[4]);
  });
}

// hull_white_bond_option_vol(kappa, vol, expiry, maturity) -> σ_p, at floats or at every row of arrays.
PyObject* hull_white_bond_option_vol(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 4, "hull_white_bond_option_vol")) return nullptr;
  std::array<double, 2> params{};
  if (!doubles_at(args, params)) return nullptr;
  const morvik::models::HullWhite model(params[0], params[1]);
  Columns<2> cols;
  if (!cols.read(args + 2, {"expiry", "maturity"})) return nullptr;
  return cols.map([&](const std::array<double, 2>& r) { return morvik::models::bond_option_vol(model, r[0], r[1]); });
}

// hull_white_bond_option(kappa, vol, expiry, maturity, p_expiry, p_maturity, strike, call)
// -> the option on the zero bond, at floats or at every row of arrays.
PyObject* hull_white_bond_option(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 8, "hull_white_bond_option")) return nullptr;
  std::array<double, 2> params{};
  if (!doubles_at(args, params)) return nullptr;
  const int call = PyObject_IsTrue(args[7]);
  if (call < 0) return nullptr;
  const morvik::models::HullWhite model(params[0], params[1]);
  Columns<5> cols;
  if (!cols.read(args + 2, {"expiry", "maturity", "p_expiry", "p_maturity", "strike"})) return nullptr;
  return cols.map([&](const std::array<double, 5>& r) {
    return morvik::models::bond_option(r[2], r[3], r[4], morvik::models::bond_option_vol(model, r[0], r[1]), call);
  });
}

// hull_white_caplet(kappa, vol, start, end, accrual, p_start, p_end, strike, cap)
// -> the caplet (floorlet), at floats or at every row of arrays.
PyObject* hull_white_caplet(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 9, "hull_white_caplet")) return nullptr;
  std::array<double, 2> params{};
  if (!doubles_at(args, params)) return nullptr;
  const int cap = PyObject_IsTrue(args[8]);
  if (cap < 0) return nullptr;
  const morvik::models::HullWhite model(params[0], params[1]);
  Columns<6> cols;
  if (!cols.read(args + 2, {"start", "end", "accrual", "p_start", "p_end", "strike"})) return nullptr;
  return cols.map([&](const std::array<double, 6>& r) {
    return morvik::models::caplet(model, r[0], r[1], r[2], r[3], r[4], r[5], cap);
  });
}

// A contiguous float64 view of an array argument.
bool vector_of(PyObject* x, Ref& holder, std::span<const double>& out) {
  holder = Ref::steal(PyArray_FROM_OTF(x, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
  if (!holder) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(holder.get());
  out = {static_cast<const double*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_SIZE(array))};
  return true;
}

// hull_white_swaption(kappa, vol, expiry, p_expiry, times, coupons, p_times, payer)
// -> the European swaption by Jamshidian's decomposition.
PyObject* hull_white_swaption(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args(nargs, 8, "hull_white_swaption")) return nullptr;
  std::array<double, 4> params{};
  if (!doubles_at(args, params)) return nullptr;
  Ref holders[3];
  std::span<const double> times, coupons, p_times;
  if (!vector_of(args[4], holders[0], times) || !vector_of(args[5], holders[1], coupons) ||
      !vector_of(args[6], holders[2], p_times)) {
    return nullptr;
  }
  const int payer = PyObject_IsTrue(args[7]);
  if (payer < 0) return nullptr;
  auto value = morvik::models::swaption(morvik::models::HullWhite(params[0], params[1]), params[2], params[3], times,
                                        coupons, p_times, payer);
  if (!value) return raise_value_error(value.error());
  return PyFloat_FromDouble(*value);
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
    {"hull_white_b", hull_white_b, METH_VARARGS,
     "hull_white_b(kappa, tau)\n--\n\nHull-White's B(tau) = (1 - exp(-kappa tau))/kappa (tau at kappa = 0), at a float "
     "or at every element of an array."},
    {"hull_white_integrated_variance", hull_white_integrated_variance, METH_VARARGS,
     "hull_white_integrated_variance(kappa, vol, t)\n--\n\nThe variance of the integral of Hull-White's factor x "
     "from 0 to t, at a float or at every element of an array."},
    {"curve", curve, METH_VARARGS,
     "curve(kind, times, values)\n--\n\nThe curve built once by the engine's rule, for curve_value."},
    {"curve_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(curve_value)), METH_FASTCALL,
     "curve_value(curve, t)\n--\n\nThe built curve's log-value at a float or at every element of an array."},
    {"curve_discount", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(curve_discount)), METH_FASTCALL,
     "curve_discount(curve, t)\n--\n\nexp(-L) of the built curve at a float or at every element of an array."},
    {"hull_white_bond_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hull_white_bond_at)),
     METH_FASTCALL,
     "hull_white_bond_at(kappa, vol, t, maturity, p_t, p_maturity, x)\n--\n\nHull-White's zero bond price at t "
     "when the factor stands at x, at floats or at every row of arrays of one shape."},
    {"hull_white_bond_option_vol",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hull_white_bond_option_vol)), METH_FASTCALL,
     "hull_white_bond_option_vol(kappa, vol, expiry, maturity)\n--\n\nThe standard deviation of the log of the "
     "zero bond maturing at maturity, seen at expiry, at floats or at every row of arrays of one shape."},
    {"hull_white_bond_option", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hull_white_bond_option)),
     METH_FASTCALL,
     "hull_white_bond_option(kappa, vol, expiry, maturity, p_expiry, p_maturity, strike, call)\n--\n\n"
     "Hull-White's option on a zero-coupon bond, at floats or at every row of arrays of one shape."},
    {"hull_white_caplet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hull_white_caplet)), METH_FASTCALL,
     "hull_white_caplet(kappa, vol, start, end, accrual, p_start, p_end, strike, cap)\n--\n\n"
     "Hull-White's caplet (floorlet when cap is false), at floats or at every row of arrays of one shape."},
    {"hull_white_swaption", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hull_white_swaption)),
     METH_FASTCALL,
     "hull_white_swaption(kappa, vol, expiry, p_expiry, times, coupons, p_times, payer)\n--\n\n"
     "Hull-White's European swaption by Jamshidian's decomposition."},
    {"normal_cdf", normal_cdf, METH_O,
     "normal_cdf(x)\n--\n\nThe standard normal distribution function, at a float or at every element of an array."},
    {"standard_error_of_mean", standard_error_of_mean, METH_O,
     "standard_error_of_mean(values)\n--\n\nThe standard error of the mean of every element of values: "
     "sqrt(sum((x - mean)**2) / (n - 1) / n), inf for fewer than two."},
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
