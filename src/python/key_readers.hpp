// Readers of one key of a Python dictionary (the dataset and its model
// blocks), each converting the value or reporting an Error:
//   key absent                 -> input_error::missing_key
//   the lookup itself raised   -> the exception's text
//   value of the wrong kind    -> input_error::wrong_type with the key and the failure's text
// `dict` is a dict or an instance of a dict subclass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Any object, as a new reference.
Result<Ref> required_object(PyObject* dict, const char* key);
// The same, or a null Ref when the key is absent.
Result<Ref> optional_object(PyObject* dict, const char* key);
Result<std::string> required_str(PyObject* dict, const char* key);
// A str, or nothing when the key is absent (a setting with a default).
Result<std::optional<std::string>> optional_str(PyObject* dict, const char* key);
// A dict or dict subclass, as a new reference.
Result<Ref> required_dict(PyObject* dict, const char* key);
// An exact float is read directly; anything else goes through float().
Result<double> required_f64(PyObject* dict, const char* key);
// An int, or an object with __index__, in 0 ..= 2^64 - 1.
Result<std::uint64_t> required_u64(PyObject* dict, const char* key);
// An int, or an object with __index__, in the signed 64-bit range.
Result<std::int64_t> required_i64(PyObject* dict, const char* key);
// `FLAGS`: 0 when absent, else an int in 0 ..= 15.
Result<Flags> read_flags(PyObject* dict);

}  // namespace morvik::py
