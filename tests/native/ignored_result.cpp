// Compiled, never linked, by the CTest tests core/error/ignored_result_*:
// dropping a Result must not compile, and the same code keeping it must.
#include "core/error.hpp"

morvik::Result<void> settle();

int use() {
#ifdef MORVIK_KEEP_RESULT
  if (auto settled = settle(); !settled) return 1;
#else
  settle();
#endif
  return 0;
}
