/*
 * Reads and checks the regression settings of a Monte Carlo run from a Python dict. A key that is
 * present overrides the default in the settings. The single keys are read first because later
 * checks combine them: the basis size follows from them and is held against the term limit, the
 * path count and the fit cap. Frozen coefficients come last, since the width they must have
 * depends on the settings already read. The first problem found ends the reading with an error.
 */
#include "python/regression_reader.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "python/f64_arrays.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

Error invalid(const std::string& key, const std::string& why) {
  return Error(fill("Invalid value for key '{}' of MC REGRESSION: {}", {key, why}));
}

Result<std::vector<std::string>> read_names(PyObject* value) {
  // A str is itself a sequence, so without the first test "ABC" would be read as the three names
  // 'A', 'B' and 'C'.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return fail(invalid("REGRESSORS", "a list of names (str) is needed, got " + describe_array_like(value)));
  }
  Ref items = Ref::steal(PySequence_Fast(value, "REGRESSORS must be a sequence"));
  if (!items) return fail(Error(take_exception_text()));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a borrowed reference; `items` keeps it alive during the loop.
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::string name;
    if (!PyUnicode_Check(item)) {
      return fail(invalid("REGRESSORS", "every entry must be a name (str), got " + describe_array_like(item)));
    }
    if (!utf8_of(item, name)) return fail(Error(take_exception_text()));
    if (name.empty()) return fail(invalid("REGRESSORS", "a name must not be empty"));
    // Names are compared exactly, so 'spot' and 'SPOT' count as two. The scan over the earlier
    // names keeps the caller's order.
    for (const std::string& seen : names) {
      if (seen == name) return fail(invalid("REGRESSORS", fill("'{}' is listed twice", {name})));
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Result<std::optional<RegressionSettings>> read_regression(PyObject* mc_block, std::uint64_t paths) {
  auto block = optional_object(mc_block, "REGRESSION");
  MORVIK_TRY(block);
  // No block means no regression at all, whereas an empty dict goes on and yields settings made of
  // defaults.
  if (!*block) return std::optional<RegressionSettings>();
  PyObject* settings_dict = block->get();
  if (!PyDict_Check(settings_dict)) {
    return fail(input_error::wrong_type("REGRESSION", not_instance_text(settings_dict, "dict")));
  }
  RegressionSettings settings;

  // Looking the key up as optional first tells an absent key, which keeps the default, from a
  // malformed one, which is an error. The other optional keys follow the same pattern.
  auto degree = optional_object(settings_dict, "DEGREE");
  MORVIK_TRY(degree);
  if (*degree) {
    auto d = required_u64(settings_dict, "DEGREE");
    // `!d` stands first because it guards the dereferences. A value that is not an integer and one
    // out of range get the same message, which replaces the error of `required_u64`.
    if (!d || *d < 1 || *d > kMaxRegressionDegree) {
      return fail(invalid("DEGREE", fill("the polynomial degree must be an integer from 1 to {}",
                                         {std::to_string(kMaxRegressionDegree)})));
    }
    settings.degree = *d;
  }

  auto regressors = optional_object(settings_dict, "REGRESSORS");
  MORVIK_TRY(regressors);
  if (*regressors) {
    auto names = read_names(regressors->get());
    MORVIK_TRY(names);
    settings.regressors = std::move(*names);
  }

  auto fit = optional_object(settings_dict, "FIT");
  MORVIK_TRY(fit);
  if (*fit) {
    auto text = required_str(settings_dict, "FIT");
    if (!text || (*text != "in_the_money" && *text != "all")) {
      return fail(invalid("FIT", "choose 'in_the_money' (the default) or 'all'"));
    }
    settings.all_paths = *text == "all";
  }

  auto fit_paths = optional_object(settings_dict, "FIT_PATHS");
  MORVIK_TRY(fit_paths);
  if (*fit_paths) {
    auto cap = required_u64(settings_dict, "FIT_PATHS");
    if (!cap || *cap < 1) {
      return fail(invalid("FIT_PATHS", "the number of candidate paths a row's fit takes at most must be a "
                                       "positive integer"));
    }
    settings.fit_paths = *cap;
  }

  const std::uint64_t terms = settings.basis_size();
  if (terms > kMaxRegressionTerms) {
    return fail(invalid("DEGREE", fill("{} regressors at degree {} make {} basis terms, more than {}; lower the "
                                       "degree or list fewer REGRESSORS",
                                       {std::to_string(settings.regressors.size()), std::to_string(settings.degree),
                                        std::to_string(terms), std::to_string(kMaxRegressionTerms)})));
  }
  // Exactly 4294967295 paths, the largest 32-bit unsigned value, still pass; one more is refused.
  if (paths > UINT32_MAX) {
    return fail(Error("Invalid value for key 'PATHS' of MC: at most 4294967295 paths can be regressed at once; use batches"));
  }
  // This also checks the default cap when FIT_PATHS is absent. Equality passes: with 10 basis
  // terms a cap of 10 is accepted and 9 is refused.
  if (settings.fit_paths < terms) {
    return fail(invalid("FIT_PATHS", fill("{} is below the number of basis terms ({}); raise it, lower the degree "
                                          "or list fewer REGRESSORS",
                                          {std::to_string(settings.fit_paths), std::to_string(terms)})));
  }
  if (paths < terms) {
    return fail(invalid("DEGREE", fill("PATHS ({}) is below the number of basis terms ({}); use more paths, a "
                                       "lower degree or fewer REGRESSORS",
                                       {std::to_string(paths), std::to_string(terms)})));
  }

  auto coefficients = optional_object(settings_dict, "COEFFICIENTS");
  MORVIK_TRY(coefficients);
  if (*coefficients) {
    PyObject* array = coefficients->get();
    const std::uint64_t width = settings.row_width();
    // The array test comes first so that the column count is only asked of a 2-dimensional float64
    // array. The message below repeats the test for the same reason.
    if (!is_f64_array(array, 2) || f64_columns(array) != width) {
      const std::string got = is_f64_array(array, 2) ? fill("an array of shape ({}, {})",
                                                            {std::to_string(f64_rows(array)),
                                                             std::to_string(f64_columns(array))})
                                                     : describe_array_like(array);
      return fail(invalid("COEFFICIENTS",
                          fill("a 2-dimensional float64 array with {} columns (one row per choice row, as "
                               "REGRESSION_COEFFICIENTS reports them for these settings) is needed, got {}",
                               {std::to_string(width), got})));
    }
    // An array with no rows but the right number of columns passes and gives frozen settings
    // without coefficients.
    const std::size_t rows = f64_rows(array);
    settings.frozen = true;
    settings.frozen_rows = rows;
    settings.coefficients.resize(rows * width);
    for (std::size_t c = 0; c < width; ++c) {
      const F64Axis column = f64_column(array, c);
      // The array is read column by column but stored row by row: with a width of 3, row 2 and
      // column 1 land at index 2 * 3 + 1 = 7.
      for (std::size_t r = 0; r < rows; ++r) settings.coefficients[r * width + c] = column.at(r);
    }
    // Rejects NaN as well as both infinities.
    for (double v : settings.coefficients) {
      if (!std::isfinite(v)) return fail(invalid("COEFFICIENTS", "every entry must be finite"));
    }
  }
  return std::optional<RegressionSettings>(std::move(settings));
}

}  // namespace morvik::py
