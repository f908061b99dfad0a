// The AVX-512 intrinsics for the files that write their wide copies with
// them (included after core/lanes.hpp, which says whether there are any).
#pragma once

#include "core/lanes.hpp"

#if MORVIK_WIDE_LANES
#include <immintrin.h>
// GCC 12's AVX-512 shift intrinsics start from an "undefined" vector it then
// reports as (maybe) uninitialised in every caller. The warning stays off in
// the including file (GCC reports it at the end of that file).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
