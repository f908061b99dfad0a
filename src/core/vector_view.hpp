// A borrowed, read-only run of doubles: a value vector for immediate use,
// which may live in a caller's buffer (a NumPy array read in place) or in a
// vector held elsewhere. Valid only until its owner next changes it.
#pragma once

#include <cstddef>

#include "core/value_vector.hpp"

namespace morvik {

struct VectorView {
  const double* data = nullptr;
  std::size_t size = 0;

  static VectorView of(const ValueVector& v) { return {v.data(), v.size()}; }
};

}  // namespace morvik
