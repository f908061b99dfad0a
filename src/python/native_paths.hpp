// The native path sources as Python objects (`_morvik.NativePaths`): made by
// `gbm_paths` and `hull_white_paths`, rewound onto NumPy bit generators (one
// per block of paths, read through their `BitGenerator` capsules) or onto a
// buffer of prepared normals, and answering the Monte Carlo protocol
// (`advance`, `get_value`, `set_stat`) from Python as well. `mc_price` given
// one runs the paths in the core, with the lock released for the whole run.
#pragma once

#include <atomic>

#include "core/paths/block_source.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Adds the type and its two factories to the module; -1 with an exception set on failure.
int add_native_paths(PyObject* module);

// The core source of a NativePaths object, or nullptr for any other object.
BlockSource* native_source_of(PyObject* obj);

// Marks the source of `obj` in use for the guard's life: a second user at the
// same time (another thread's call) is refused instead of racing on the paths.
class NativeUse {
 public:
  explicit NativeUse(PyObject* obj);
  ~NativeUse();
  NativeUse(const NativeUse&) = delete;
  NativeUse& operator=(const NativeUse&) = delete;
  // False, with RuntimeError set, when another call is using the paths.
  bool ok() const { return ok_; }

 private:
  std::atomic<bool>* busy_ = nullptr;
  bool ok_ = false;
};

}  // namespace morvik::py
