// A schema's format string parsed once into a small view, and the structural
// checks an array must pass before any of its buffers is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "python/arrow_c_abi.hpp"

namespace morvik::arrow {

enum class StorageType {
  Unknown, Struct, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64,
  Utf8, LargeUtf8, Utf8View, Timestamp, Date32, Date64, Other
};

enum class TimeUnit { None, Second, Milli, Micro, Nano };

struct SchemaView {
  StorageType type = StorageType::Unknown;
  TimeUnit unit = TimeUnit::None;  // for Timestamp
  std::string_view timezone;       // for Timestamp
  bool is_dictionary = false;      // the schema's storage holds dictionary keys
  const ArrowSchema* schema = nullptr;
};

SchemaView parse_schema(const ArrowSchema* schema);

// Number of buffers an array of this storage type carries, or -1 when we do
// not read that type (its layout is not checked).
int expected_buffers(StorageType type);

// Checks buffer count, non-null buffers and lengths of an array that will be
// read over [offset, offset + length) where `offset` already includes any
// parent offset. The error names `what` and the fault.
Result<void> check_array(const SchemaView& view, const ArrowArray* array, std::int64_t offset, std::int64_t length,
                        std::string_view what);

}  // namespace morvik::arrow
