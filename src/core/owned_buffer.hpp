// A std::malloc buffer with a length, move-only, that can be given away to a
// new owner (a NumPy array's base) which frees it with std::free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace morvik {

template <class T>
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(std::size_t n, T fill_value = T{}) : size_(n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(std::malloc((n == 0 ? 1 : n) * sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < n; ++i) data_[i] = fill_value;
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  OwnedBuffer(OwnedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~OwnedBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // Gives the memory away; the caller frees it with std::free.
  T* release() {
    if (data_ == nullptr) {
      data_ = static_cast<T*>(std::malloc(sizeof(T)));
      if (data_ == nullptr) throw std::bad_alloc();
    }
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace morvik
