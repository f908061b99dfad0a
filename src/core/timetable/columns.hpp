// Read-only views of the imported event columns. The memory belongs to the
// columnar import; `EventColumns::keepalive` holds it for as long as the
// views are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvik {

template <class T>
struct PrimitiveColumn {
  const T* values = nullptr;          // element i lives at values[offset + i]
  const std::uint8_t* validity = nullptr;  // null when the column has no nulls
  std::int64_t offset = 0;

  bool is_valid(std::size_t i) const {
    if (validity == nullptr) return true;
    const auto j = static_cast<std::uint64_t>(offset) + i;
    return (validity[j >> 3] >> (j & 7)) & 1;
  }
  T value(std::size_t i) const { return values[static_cast<std::size_t>(offset) + i]; }
};

// The values of a dictionary column, decoded once. `is_utf8` is false when the
// dictionary holds anything but UTF-8 strings with 32-bit offsets; `values`
// is then empty.
struct DictionaryValues {
  bool is_utf8 = false;
  std::vector<std::optional<std::string>> values;
};

struct DictionaryColumn {
  PrimitiveColumn<std::int64_t> keys;
  DictionaryValues dictionary;
};

struct EventColumns {
  std::size_t length = 0;
  PrimitiveColumn<std::int64_t> time;
  DictionaryColumn track;
  DictionaryColumn op;
  PrimitiveColumn<double> quantity;
  DictionaryColumn unit;
  std::shared_ptr<const void> keepalive;
};

}  // namespace morvik
