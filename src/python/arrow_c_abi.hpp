// The Arrow C Data and C Stream interface structures, written from the
// published ABI (the layout is fixed by the format, so any producer or
// consumer that follows it interoperates). Kept in our namespace so that no
// other definition of the same structs can clash with ours.
#pragma once

#include <cstdint>

namespace morvik::arrow {

inline constexpr std::int64_t kFlagDictionaryOrdered = 1;
inline constexpr std::int64_t kFlagNullable = 2;
inline constexpr std::int64_t kFlagMapKeysSorted = 4;

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// Capsule names of the PyCapsule interface.
inline constexpr const char* kSchemaCapsule = "arrow_schema";
inline constexpr const char* kArrayCapsule = "arrow_array";
inline constexpr const char* kStreamCapsule = "arrow_array_stream";

}  // namespace morvik::arrow
