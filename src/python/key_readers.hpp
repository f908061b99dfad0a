// Readers of one key of a Python dictionary (the dataset and its model
// blocks), each converting the value or reporting an InputError:
//   key absent                 -> MissingKey
//   the lookup itself raised   -> Python
//   value of the wrong kind    -> WrongType with the key and the failure's text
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
Result<Ref, InputError> required_object(PyObject* dict, const char* key);
Result<std::string, InputError> required_str(PyObject* dict, const char* key);
// A str, or nothing when the key is absent (a setting with a default).
Result<std::optional<std::string>, InputError> optional_str(PyObject* dict, const char* key);
// A dict or dict subclass, as a new reference.
Result<Ref, InputError> required_dict(PyObject* dict, const char* key);
// An exact float is read directly; anything else goes through float().
Result<double, InputError> required_f64(PyObject* dict, const char* key);
// An int, or an object with __index__, in 0 ..= 2^64 - 1.
Result<std::uint64_t, InputError> required_u64(PyObject* dict, const char* key);
// An int, or an object with __index__, in the signed 64-bit range.
Result<std::int64_t, InputError> required_i64(PyObject* dict, const char* key);
// `FLAGS`: 0 when absent, else an int in 0 ..= 15.
Result<Flags, InputError> read_flags(PyObject* dict);

}  // namespace morvik::py
