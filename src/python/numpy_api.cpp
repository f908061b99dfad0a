/*
 * Defines and fills the shared NumPy table; import_array1 itself returns -1 on failure.
 */
#define MORVIK_NUMPY_IMPORT
#include "python/numpy_api.hpp"

namespace morvik::py {

int init_numpy() {
  import_array1(-1);
  return 0;
}

}  // namespace morvik::py
