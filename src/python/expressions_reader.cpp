#include "python/expressions_reader.hpp"

#include <memory>

#include "core/timetable/formulas.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"
#include "python/py_expression.hpp"

namespace morvik::py {

namespace {

// A sequence of str, but not a str itself.
Result<std::vector<std::string>> read_names(PyObject* entry, const char* key) {
  auto value = required_object(entry, key);
  MORVIK_TRY(value);
  PyObject* seq = value->get();
  // A str passes the sequence test below, so "abc" would be read as the three names a, b and c; it
  // has to be refused first.
  if (PyUnicode_Check(seq)) {
    return fail(input_error::wrong_type(key, "TypeError: a str cannot be taken as a sequence of str"));
  }
  if (!PySequence_Check(seq)) return fail(input_error::wrong_type(key, conversion_failure_text(seq, "Sequence")));
  const Py_ssize_t n = PySequence_Size(seq);
  // A size of -1 means the object's own length method raised.
  if (n < 0) return fail(input_error::wrong_type(key, take_exception_text()));
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Items are fetched through the sequence protocol, which may run the caller's code. A sequence
    // that shrinks meanwhile gives a failed fetch, reported as an error for this key.
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return fail(input_error::wrong_type(key, take_exception_text()));
    std::string name;
    if (!PyUnicode_Check(item.get())) return fail(input_error::wrong_type(key, conversion_failure_text(item.get(), "str")));
    if (!utf8_of(item.get(), name)) return fail(input_error::wrong_type(key, take_exception_text()));
    names.push_back(std::move(name));
  }
  return names;
}

// The core's formula that the callable says it computes: its method
// `native_formula()` returns (name, parameters), a str and a tuple of
// numbers (flags as bools). None, no such method, or a formula that does not
// take these inputs: nullptr, and the callable is called. The method is the
// class's, as for Python's own protocol methods: an object that answers
// every attribute (a mock, a proxy) says nothing by that, and is called as
// before.
Result<ExpressionPtr> formula_of(PyObject* fn, const std::vector<std::string>& inputs) {
  const Ref declared =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(fn)), "native_formula"));
  if (!declared) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(Error(take_exception_text()));
    clear_exception();
    return ExpressionPtr{};
  }
  Ref method = Ref::steal(PyObject_GetAttrString(fn, "native_formula"));
  if (!method) return fail(Error(take_exception_text()));
  Ref described = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!described) return fail(Error(take_exception_text()));
  if (described.get() == Py_None) return ExpressionPtr{};
  PyObject* pair = described.get();
  const char* shape = "TypeError: native_formula() returns None or a (str, tuple of numbers) pair";
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
      !PyTuple_Check(PyTuple_GET_ITEM(pair, 1))) {
    return fail(Error(shape));
  }
  std::string name;
  if (!utf8_of(PyTuple_GET_ITEM(pair, 0), name)) return fail(Error(take_exception_text()));
  PyObject* given = PyTuple_GET_ITEM(pair, 1);
  std::vector<double> parameters(static_cast<std::size_t>(PyTuple_GET_SIZE(given)));
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    PyObject* item = PyTuple_GET_ITEM(given, static_cast<Py_ssize_t>(k));
    if (!PyFloat_Check(item) && !PyLong_Check(item)) return fail(Error(shape));
    if (!float_of(item, parameters[k])) return fail(Error(take_exception_text()));
  }
  return formula_expression(name, parameters, inputs);
}

Result<ExpressionPtr> read_callable(PyObject* entry) {
  auto fn = required_object(entry, "fn");
  MORVIK_TRY(fn);
  auto inputs = read_names(entry, "inp");
  MORVIK_TRY(inputs);
  auto formula = formula_of(fn->get(), *inputs);
  MORVIK_TRY(formula);
  if (*formula) return std::move(*formula);
  return std::make_shared<const PyExpression>(std::move(*fn), std::move(*inputs));
}

// Reads one entry into the maps; errors here are wrapped with the entry's name.
Result<void> read_entry(ExpressionMaps& maps, const std::string& name, PyObject* entry) {
  auto type = required_str(entry, "type");
  MORVIK_TRY(type);
  // Tested ahead of the general refusal below, so that this type gets its own message instead of
  // being called an invalid value.
  if (*type == "batch") return fail(Error("Batch is not supported in this package"));
  if (*type == "phrase") {
    auto expr = read_callable(entry);
    MORVIK_TRY(expr);
    maps.phrases.insert_or_replace(name, std::move(*expr));
    return {};
  }
  if (*type == "snapper") {
    auto expr = read_callable(entry);
    MORVIK_TRY(expr);
    // A snapper differs from a phrase in also naming its outputs, which are read last: an error in
    // `fn` or `inp` is reported before one in `out`.
    auto out = read_names(entry, "out");
    MORVIK_TRY(out);
    maps.snappers.insert_or_replace(name, Snapper{std::move(*out), std::move(*expr)});
    return {};
  }
  return fail(input_error::invalid_value(*type, "type"));
}

}  // namespace

Result<ExpressionMaps> read_expressions(PyObject* expressions) {
  // A snapshot of the items: the walk calls back into Python (sequence
  // conversions), which must not see a dictionary being iterated.
  // A dict subclass may keep its own order (OrderedDict): ask it for its items.
  Ref items = Ref::steal(PyDict_CheckExact(expressions) ? PyDict_Items(expressions) : PyMapping_Items(expressions));
  // The list holds references to the pairs, so the borrowed pair, key and value below stay alive
  // even if a callback changes the dictionary.
  if (!items) return fail(Error(take_exception_text()));
  ExpressionMaps maps;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // A dict subclass may override items() and yield anything, so the shape is checked before the
    // unchecked tuple macros are used.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      return fail(Error("TypeError: the items of the expressions dictionary are not pairs"));
    }
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    std::string name;
    if (!PyUnicode_Check(key)) return fail(Error(conversion_failure_text(key, "str")));
    if (!utf8_of(key, name)) return fail(Error(take_exception_text()));
    if (!PyDict_Check(value)) return fail(input_error::wrong_type("n/a", not_instance_text(value, "dict")));
    // Errors from inside an entry are wrapped with its name, while those above concern the key or
    // the entry as a whole and are returned without it.
    MORVIK_TRY(read_entry(maps, name, value), input_error::expression(name));
  }
  return maps;
}

}  // namespace morvik::py
