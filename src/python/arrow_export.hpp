// Handing columnar batches to pyarrow through the Arrow C Stream interface:
// the columns are exported without a copy as a one-batch stream, which
// pyarrow imports with its public API.
#pragma once

#include <cstdint>

#include "core/owned_buffer.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// A pyarrow RecordBatch with the non-nullable columns "index" (uint64) and
// "value" (float64), both of the same length. Null with the Python exception
// pending when pyarrow refuses it.
Ref cashflow_record_batch(OwnedBuffer<std::uint64_t> index, OwnedBuffer<double> value);

}  // namespace morvik::py
