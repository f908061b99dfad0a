/*
 * Looks up one key of a Python dict and converts its value to a C++ type, turning Python
 * exceptions into Errors. The readers share lookup, which separates an absent key (a null Ref)
 * from a lookup that raised (an Error). Required readers turn the null Ref into missing_key, while
 * optional ones and read_flags treat it as a normal result. The looked-up Ref keeps the value
 * alive while it is converted.
 */
#include "python/key_readers.hpp"

#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// The value under `key`, or a null Ref when the key is absent.
Result<Ref> lookup(PyObject* dict, const char* key) {
  // Subclasses pass this check, but the calls below read the dict's own storage, so an overridden
  // __getitem__ or __missing__ is not consulted.
  if (!PyDict_Check(dict)) return fail(Error(conversion_failure_text(dict, "dict")));
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return fail(Error(take_exception_text()));
#if PY_VERSION_HEX >= 0x030D0000
  // A strong reference straight from the lookup: on a free-threaded build
  // another thread could drop a borrowed value before we add ours.
  PyObject* value = nullptr;
  // An absent key gives 0 and a null value, not a negative result, so it falls through to become
  // the null Ref.
  if (PyDict_GetItemRef(dict, name.get(), &value) < 0) return fail(Error(take_exception_text()));
  return Ref::steal(value);
#else
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // Null alone means the key is absent; only a pending exception makes it a failure.
  if (value == nullptr && PyErr_Occurred()) return fail(Error(take_exception_text()));
  return Ref::borrow(value);
#endif
}

// The value as a Python int through __index__, then converted by `convert`
// (which returns -1 with an exception pending on failure).
template <class T, class Convert>
Result<T> index_value(PyObject* value, const char* key, Convert convert) {
  // A float such as 3.0 has no __index__ and is refused here instead of being truncated.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return fail(input_error::wrong_type(key, take_exception_text()));
  const T out = convert(index.get());
  // -1 is also a valid int64, and cast to uint64 it is the valid 2^64 - 1, so the pending
  // exception is what decides.
  if (out == static_cast<T>(-1) && PyErr_Occurred()) return fail(input_error::wrong_type(key, take_exception_text()));
  return out;
}

Result<std::uint64_t> u64_value(PyObject* value, const char* key) {
  return index_value<std::uint64_t>(value, key, [](PyObject* i) {
    return static_cast<std::uint64_t>(PyLong_AsUnsignedLongLong(i));
  });
}

}  // namespace

Result<Ref> optional_object(PyObject* dict, const char* key) { return lookup(dict, key); }

Result<Ref> required_object(PyObject* dict, const char* key) {
  auto value = lookup(dict, key);
  // A failed lookup keeps its own Error; only a successful one with a null Ref becomes
  // missing_key.
  if (value && !*value) return fail(input_error::missing_key(key));
  return value;
}

namespace {

Result<std::string> str_value(PyObject* v, const char* key) {
  if (!PyUnicode_Check(v)) return fail(input_error::wrong_type(key, conversion_failure_text(v, "str")));
  std::string out;
  // A str can still fail here, for instance on a lone surrogate, which UTF-8 cannot encode.
  if (!utf8_of(v, out)) return fail(Error(take_exception_text()));
  return out;
}

}  // namespace

Result<std::string> required_str(PyObject* dict, const char* key) {
  auto value = required_object(dict, key);
  MORVIK_TRY(value);
  return str_value(value->get(), key);
}

Result<std::optional<std::string>> optional_str(PyObject* dict, const char* key) {
  auto value = lookup(dict, key);
  MORVIK_TRY(value);
  // Absent is not the same as empty: a stored "" comes back as an optional that holds an empty
  // string.
  if (!*value) return std::optional<std::string>{};
  auto text = str_value(value->get(), key);
  MORVIK_TRY(text);
  return std::optional<std::string>{std::move(*text)};
}

Result<Ref> required_dict(PyObject* dict, const char* key) {
  auto value = required_object(dict, key);
  MORVIK_TRY(value);
  if (!PyDict_Check(value->get())) return fail(input_error::wrong_type(key, not_instance_text(value->get(), "dict")));
  return std::move(*value);
}

Result<double> required_f64(PyObject* dict, const char* key) {
  auto value = required_object(dict, key);
  MORVIK_TRY(value);
  double out = 0.0;
  // The conversion uses __float__ or __index__, so an int is accepted while a str such as "1.5" is
  // a wrong type.
  if (!float_of(value->get(), out)) return fail(input_error::wrong_type(key, take_exception_text()));
  return out;
}

Result<std::uint64_t> required_u64(PyObject* dict, const char* key) {
  auto value = required_object(dict, key);
  MORVIK_TRY(value);
  return u64_value(value->get(), key);
}

Result<std::int64_t> required_i64(PyObject* dict, const char* key) {
  auto value = required_object(dict, key);
  MORVIK_TRY(value);
  // An int outside the signed 64-bit range raises OverflowError, which index_value reports as
  // wrong_type.
  return index_value<std::int64_t>(value->get(), key, [](PyObject* i) {
    return static_cast<std::int64_t>(PyLong_AsLongLong(i));
  });
}

Result<Flags> read_flags(PyObject* dict) {
  auto value = lookup(dict, "FLAGS");
  MORVIK_TRY(value);
  if (!*value) return Flags{0};
  auto bits = u64_value(value->get(), "FLAGS");
  MORVIK_TRY(bits);
  // The test runs on the full 64-bit value, before the cast to Flags could drop high bits.
  if (*bits >= kFlagLimit) return fail(Error("Invalid bits set in FLAG"));
  return static_cast<Flags>(*bits);
}

}  // namespace morvik::py
