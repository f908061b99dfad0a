// A value vector: one double per path or grid node, or a single double that
// stands for all of them. Move-only: copies are explicit (clone), so the
// engines cannot copy a width-long buffer by accident.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "core/block_cache.hpp"
#include "core/error.hpp"

namespace morvik {

class ValueVector {
 public:
  ValueVector() = default;  // length 0
  explicit ValueVector(double value) : size_(1), inline_(value) {}

  static ValueVector uninitialized(std::size_t n) {
    ValueVector v;
    v.size_ = n;
    if (n != 1) v.heap_ = allocate(n);
    return v;
  }
  static ValueVector filled(std::size_t n, double value) {
    ValueVector v = uninitialized(n);
    double* p = v.data();
    for (std::size_t i = 0; i < n; ++i) p[i] = value;
    return v;
  }
  static ValueVector copy_of(const double* values, std::size_t n) {
    ValueVector v = uninitialized(n);
    double* p = v.data();
    for (std::size_t i = 0; i < n; ++i) p[i] = values[i];
    return v;
  }
  // Takes ownership of a buffer obtained from std::malloc.
  static ValueVector adopt(double* buffer, std::size_t n) {
    if (n == 1) {
      ValueVector v(buffer[0]);
      std::free(buffer);
      return v;
    }
    ValueVector v;
    v.size_ = n;
    v.heap_ = buffer;
    return v;
  }

  ValueVector(const ValueVector&) = delete;
  ValueVector& operator=(const ValueVector&) = delete;
  ValueVector(ValueVector&& other) noexcept
      : size_(std::exchange(other.size_, 0)), inline_(other.inline_), heap_(std::exchange(other.heap_, nullptr)) {}
  ValueVector& operator=(ValueVector&& other) noexcept {
    if (this != &other) {
      deallocate();
      size_ = std::exchange(other.size_, 0);
      inline_ = other.inline_;
      heap_ = std::exchange(other.heap_, nullptr);
    }
    return *this;
  }
  ~ValueVector() { deallocate(); }

  ValueVector clone() const { return copy_of(data(), size_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double* data() { return size_ == 1 ? &inline_ : heap_; }
  const double* data() const { return size_ == 1 ? &inline_ : heap_; }
  double& operator[](std::size_t i) { return data()[i]; }
  double operator[](std::size_t i) const { return data()[i]; }
  double* begin() { return data(); }
  double* end() { return data() + size_; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + size_; }

  // True for the single-element vector holding exactly 0.0.
  bool is_scalar_zero() const { return size_ == 1 && inline_ == 0.0; }

  // Gives the elements away as a std::malloc buffer that the new owner frees
  // with std::free (a NumPy array's base, for instance). Leaves this empty.
  double* release() {
    double* out = heap_;
    if (size_ == 1) {
      out = allocate(1);
      out[0] = inline_;
    } else if (out == nullptr) {
      out = allocate(1);  // a valid pointer for a zero-length array
    }
    heap_ = nullptr;
    size_ = 0;
    return out;
  }

  // "[a, b, c]" with the shortest round-trip form of each element.
  std::string to_text() const;

 private:
  // Large buffers pass through the open block cache (core/block_cache.hpp);
  // every buffer is still a std::malloc one, so release() can give it away.
  static double* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) / sizeof(double))) throw std::bad_alloc();
    auto* p = static_cast<double*>(allocate_block((n == 0 ? 1 : n) * sizeof(double)));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void deallocate() {
    if (heap_ != nullptr) free_block(heap_, (size_ == 0 ? 1 : size_) * sizeof(double));
  }

  std::size_t size_ = 0;
  double inline_ = 0.0;
  double* heap_ = nullptr;
};

// Element-wise combination with a length-1 operand stretched over the other.
// `plus_assign` and `multiply` stretch either side; `max_assign` and
// `min_assign` stretch only the right side, and a NaN on one side yields the
// other side's value.
[[nodiscard]] bool lengths_combine(std::size_t left, std::size_t right);
// Lengths that do not combine fail with vector_error::length_mismatch.
[[nodiscard]] Result<void> plus_assign(ValueVector& left, const ValueVector& right);
[[nodiscard]] Result<void> max_assign(ValueVector& left, const ValueVector& right);
[[nodiscard]] Result<void> min_assign(ValueVector& left, const ValueVector& right);
[[nodiscard]] Result<ValueVector> multiply(const ValueVector& a, const ValueVector& b);
void scale(ValueVector& v, double factor);

}  // namespace morvik
