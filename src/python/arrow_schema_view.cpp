/*
 * Translates Arrow format strings into an enumeration and checks an array's structure before its
 * buffers are read. A schema is parsed first; the resulting type then tells check_array how many
 * buffers to expect. The checks run from the struct's own fields to the buffer table and finally
 * to the string offsets, because each step relies on the ones before it.
 */
#include "python/arrow_schema_view.hpp"

#include <cstring>

namespace morvik::arrow {

SchemaView parse_schema(const ArrowSchema* schema) {
  SchemaView v;
  v.schema = schema;
  // The type stays Unknown, for which expected_buffers returns -1.
  if (schema == nullptr || schema->format == nullptr) return v;
  v.is_dictionary = schema->dictionary != nullptr;
  const std::string_view f(schema->format);
  if (f == "+s") v.type = StorageType::Struct;
  else if (f == "c") v.type = StorageType::Int8;
  else if (f == "C") v.type = StorageType::UInt8;
  else if (f == "s") v.type = StorageType::Int16;
  else if (f == "S") v.type = StorageType::UInt16;
  else if (f == "i") v.type = StorageType::Int32;
  else if (f == "I") v.type = StorageType::UInt32;
  else if (f == "l") v.type = StorageType::Int64;
  else if (f == "L") v.type = StorageType::UInt64;
  else if (f == "f") v.type = StorageType::Float32;
  else if (f == "g") v.type = StorageType::Float64;
  else if (f == "u") v.type = StorageType::Utf8;
  else if (f == "U") v.type = StorageType::LargeUtf8;
  else if (f == "vu") v.type = StorageType::Utf8View;
  else if (f == "tdD") v.type = StorageType::Date32;
  else if (f == "tdm") v.type = StorageType::Date64;
  else if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    // The format is "ts", a unit letter, a colon and an optional timezone: "tsu:UTC" gives Micro
    // and "UTC", while "tsu:" leaves the timezone empty.
    v.type = StorageType::Timestamp;
    switch (f[2]) {
      case 's': v.unit = TimeUnit::Second; break;
      case 'm': v.unit = TimeUnit::Milli; break;
      case 'u': v.unit = TimeUnit::Micro; break;
      case 'n': v.unit = TimeUnit::Nano; break;
      default: v.type = StorageType::Other;
    }
    // A view into the schema's own format string, so it must not be used after the schema is
    // released.
    v.timezone = f.substr(4);
  } else {
    v.type = StorageType::Other;
  }
  return v;
}

int expected_buffers(StorageType type) {
  switch (type) {
    case StorageType::Struct: return 1;
    case StorageType::Int8: case StorageType::UInt8: case StorageType::Int16: case StorageType::UInt16:
    case StorageType::Int32: case StorageType::UInt32: case StorageType::Int64: case StorageType::UInt64:
    case StorageType::Float32: case StorageType::Float64: case StorageType::Timestamp:
    case StorageType::Date32: case StorageType::Date64:
      return 2;
    case StorageType::Utf8: case StorageType::LargeUtf8: return 3;
    default: return -1;
  }
}

Result<void> check_array(const SchemaView& view, const ArrowArray* array, std::int64_t offset, std::int64_t length,
                        std::string_view what) {
  const std::string name(what);
  if (array == nullptr || array->release == nullptr) return fail(Error(name + ": the array is missing or released"));
  // The requested offset already includes the array's own, so a smaller one would start before the
  // array's range.
  if (array->offset < 0 || array->length < 0 || offset < array->offset || length < 0) {
    return fail(Error(name + ": negative offset or length"));
  }
  // The producer's numbers may be anything: sums are checked, not trusted.
  std::int64_t wanted_end = 0, array_end = 0;
  if (__builtin_add_overflow(offset, length, &wanted_end) ||
      __builtin_add_overflow(array->offset, array->length, &array_end)) {
    return fail(Error(name + ": offset and length overflow"));
  }
  // An array with offset 2 and length 5 ends at 7: reading 4 elements from 3 fits, reading 5 would
  // end at 8 and is refused.
  if (wanted_end > array_end) return fail(Error(name + ": the array is shorter than the batch"));
  const int n = expected_buffers(view.type);
  // For a type that is not read, only the range above is checked.
  if (n < 0) return {};
  if (array->n_buffers != n) {
    return fail(Error(name + ": expected " + std::to_string(n) + " buffers, found " + std::to_string(array->n_buffers)));
  }
  if (array->buffers == nullptr) return fail(Error(name + ": no buffer table"));
  // An empty range reads no elements, so its buffers may be null.
  if (length > 0) {
    // Starts at 1 because buffer 0 is the validity bitmap, which may be absent when there are no
    // nulls. A struct has only that buffer, so the loop does nothing for it.
    for (int b = 1; b < n; ++b) {
      if (array->buffers[b] == nullptr) return fail(Error(name + ": buffer " + std::to_string(b) + " is missing"));
    }
    // A negative count, Arrow's mark for "not computed", is accepted without a bitmap.
    if (array->null_count != 0 && array->buffers[0] == nullptr && array->null_count > 0) {
      return fail(Error(name + ": nulls are counted but there is no validity buffer"));
    }
  }
  if (view.type == StorageType::Utf8 && length > 0) {
    const auto* offsets = static_cast<const std::int32_t*>(array->buffers[1]);
    // String i spans offsets[i] to offsets[i + 1], so one offset more than the length is read.
    // Equal neighbours are an empty string and pass: 0, 3, 3 is valid, 0, 3, 2 is not.
    for (std::int64_t i = offset; i < offset + length; ++i) {
      if (offsets[i] < 0 || offsets[i + 1] < offsets[i]) return fail(Error(name + ": string offsets are not increasing"));
    }
  }
  return {};
}

}  // namespace morvik::arrow
