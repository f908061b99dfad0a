#include "python/dataset_reader.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "python/f64_arrays.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

Error python_error() { return Error(take_exception_text()); }

// One item of an asset tuple, by integer index as the caller's type defines it.
Result<Ref> tuple_item(PyObject* tuple, Py_ssize_t i) {
  Ref item = Ref::steal(PySequence_GetItem(tuple, i));
  if (!item) return fail(python_error());
  return item;
}

Result<AssetCurve> read_asset(const std::string& name, PyObject* entry, const std::string& base) {
  if (!PyTuple_Check(entry)) return fail(Error(conversion_failure_text(entry, "tuple")));
  const bool is_base = name == base;

  auto type_item = tuple_item(entry, 0);
  MORVIK_TRY(type_item);
  std::string type;
  if (!PyUnicode_Check(type_item->get())) return fail(Error(conversion_failure_text(type_item->get(), "str")));
  if (!utf8_of(type_item->get(), type)) return fail(python_error());

  auto array_item = tuple_item(entry, 1);
  MORVIK_TRY(array_item);
  PyObject* array = array_item->get();
  if (!is_f64_array(array, 2)) {
    return fail(Error("TypeError: the curve of asset '" + name +
                                   "' must be a 2-dimensional float64 array, got " + describe_array_like(array)));
  }
  const std::size_t rows = f64_rows(array), columns = f64_columns(array);
  if (rows == 0 || columns < 2) {
    // Nothing to build a curve from: refuse it here rather than fail every
    // later look-up with a range error that hides the cause.
    return fail(input_error::asset()(model_error::build(
        fill("The curve of asset '{}' needs at least one row of time and value, got an array of shape ({}, {})",
             {name, std::to_string(rows), std::to_string(columns)}))));
  }

  std::vector<double> times(rows), values(rows);
  f64_column(array, 0).copy_to(times.data());
  f64_column(array, 1).copy_to(values.data());
  MORVIK_TRY_ASSIGN(auto log_values, curve_log_values(type, times, std::move(values)));

  // A NaN or infinite knot (or a forward that is not positive, whose log is
  // not finite) would flow into every price as NaN, or vanish inside a Max.
  // The builder's own refusals (times that do not rise) come first.
  std::size_t bad = rows;
  for (std::size_t i = 0; i < rows && bad == rows; ++i) {
    if (!std::isfinite(times[i]) || !std::isfinite(log_values[i])) bad = i;
  }
  const double bad_time = bad < rows ? times[bad] : 0.0;

  auto curve = AssetCurve::build(is_base, std::move(times), std::move(log_values));
  MORVIK_TRY(curve, input_error::asset());
  if (bad < rows) {
    return fail(input_error::asset()(model_error::build(
        fill("The curve of asset '{}' has knot {} at time {} with value {}: times and values must be finite{}",
             {name, std::to_string(bad), format_f64(bad_time), format_f64(f64_column(array, 1).at(bad)),
              type == "FORWARDS" ? std::string(" and forwards positive") : std::string()}))));
  }
  return std::move(*curve);
}

}  // namespace

Result<Dataset> parse_dataset(PyObject* dataset) {
  auto base = required_str(dataset, "BASE");
  MORVIK_TRY(base);
  auto assets = required_dict(dataset, "ASSETS");
  MORVIK_TRY(assets);

  // Snapshot the entries first: reading them may run the caller's code
  // (tuple subclasses), which must not see a dictionary being walked.
  // The walk holds the dictionary's lock on a free-threaded build, so no
  // other thread changes it under PyDict_Next; nothing in it can fail (the
  // vector is reserved), so the section is always left.
  std::vector<std::pair<Ref, Ref>> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_Size(assets->get())));
#if PY_VERSION_HEX >= 0x030D0000
  Py_BEGIN_CRITICAL_SECTION(assets->get());
#endif
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(assets->get(), &pos, &key, &value) && entries.size() < entries.capacity()) {
    entries.emplace_back(Ref::borrow(key), Ref::borrow(value));
  }
#if PY_VERSION_HEX >= 0x030D0000
  Py_END_CRITICAL_SECTION();
#endif

  Dataset::AssetMap curves;
  for (const auto& [key_ref, value_ref] : entries) {
    std::string name;
    if (!PyUnicode_Check(key_ref.get())) return fail(Error(conversion_failure_text(key_ref.get(), "str")));
    if (!utf8_of(key_ref.get(), name)) return fail(python_error());
    auto curve = read_asset(name, value_ref.get(), *base);
    MORVIK_TRY(curve);
    curves.insert_or_assign(std::move(name), std::move(*curve));
  }
  return Dataset(std::move(*base), std::move(curves));
}

}  // namespace morvik::py
