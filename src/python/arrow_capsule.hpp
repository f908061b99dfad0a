// The destructor of a PyCapsule that owns an Arrow C structure (schema,
// array or stream), written once for the three: a structure a consumer has
// moved out has a null release and is only deleted.
#pragma once

#include "python/arrow_c_abi.hpp"
#include "python/handle.hpp"

namespace morvik::py {

template <class T>
constexpr const char* arrow_capsule_name();
template <>
constexpr const char* arrow_capsule_name<arrow::ArrowSchema>() { return arrow::kSchemaCapsule; }
template <>
constexpr const char* arrow_capsule_name<arrow::ArrowArray>() { return arrow::kArrayCapsule; }
template <>
constexpr const char* arrow_capsule_name<arrow::ArrowArrayStream>() { return arrow::kStreamCapsule; }

// For PyCapsule_New(p, arrow_capsule_name<T>(), destroy_arrow_capsule<T>) with
// p from `new T`.
template <class T>
void destroy_arrow_capsule(PyObject* capsule) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, arrow_capsule_name<T>()));
  if (p == nullptr) {
    PyErr_Clear();
    return;
  }
  // Still ours unless a consumer moved the structure out.
  if (p->release != nullptr) p->release(p);
  delete p;
}

}  // namespace morvik::py
