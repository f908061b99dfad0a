// Matching of fast-call arguments to named parameters, every parameter
// required and accepted by position or by name.
#pragma once

#include "python/handle.hpp"

#include <array>
#include <cstddef>

namespace morvik::py {

// Fills `out` with borrowed references in parameter order. On failure a
// TypeError is pending and false is returned.
bool match_arguments(const char* function, const char* const* names, std::size_t count, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
struct Parameters {
  const char* function;
  std::array<const char*, N> names;
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& out) const {
    return match_arguments(function, names.data(), N, args, nargs, kwnames, out.data());
  }
};

}  // namespace morvik::py
