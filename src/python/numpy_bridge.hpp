// NumPy arrays over buffers that the array then owns (no copy; the array's
// base frees the memory with the array), and reading one-dimensional float64
// and bool arrays of any strides into value vectors.
#pragma once

#include <cstdint>
#include <optional>

#include "core/owned_buffer.hpp"
#include "core/value_vector.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// One-dimensional, writeable arrays; null with an exception pending on failure
// (the memory is freed either way).
Ref float64_array(ValueVector values);
Ref float64_array(OwnedBuffer<double> values);
Ref uint64_array(OwnedBuffer<std::uint64_t> values);

// The elements of a one-dimensional array whose dtype is equivalent to
// float64 (copied in index order, whatever the strides) or to bool (1.0 and
// 0.0); nothing for any other object.
std::optional<ValueVector> read_vector_array(PyObject* obj);

}  // namespace morvik::py
