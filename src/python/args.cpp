/*
 * Sorts the arguments of a fast call into one slot per parameter. Positional values fill the first
 * slots, keywords fill the rest by name, and a final pass looks for slots still empty. A null slot
 * means "not given" throughout, which is how both duplicates and omissions are detected.
 */
#include "python/args.hpp"

#include <cstring>

namespace morvik::py {

bool match_arguments(const char* function, const char* const* names, std::size_t count, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs < 0 || static_cast<std::size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", function, count, nargs);
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_text = PyUnicode_AsUTF8(key);
    // The failed conversion has already set the Python exception.
    if (key_text == nullptr) return false;
    std::size_t slot = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (std::strcmp(names[i], key_text) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, key_text);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
      return false;
    }
    // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1 and the value
    // of b is args[1].
    out[slot] = args[nargs + k];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace morvik::py
