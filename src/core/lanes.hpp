// Four doubles at a time, for the loops over paths (the regression, the
// native path sources).
//
// GCC's generic vectors: on any x86-64 each operation is two SSE2
// instructions; a function marked MORVIK_LANE_CLONES is compiled a second
// time for AVX2 and the loader picks that copy on a CPU that has it. The
// AVX2 copy does not enable fused multiply-add, and the lanes of a vector
// only meet where a loop adds them up in a fixed order, so both copies give
// the same bits on every machine.
//
// The hottest loops (e^x of a block's values, the ziggurat's fast path, the
// PCG64 fill) also have a copy eight lanes wide, compiled for AVX-512
// (MORVIK_WIDE_TARGET) and called only where `wide()` says the CPU has it:
// the same operations on each value, so the same bits. A third copy of every lane loop for AVX-512 gains nothing
// on four lanes, and eight lanes on AVX2 or SSE2 run out of registers, so
// the wide copy is written for that target alone. That target allows fused
// multiply-add; the build never contracts a multiply and an add into one
// (-ffp-contract=off, CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

// The helpers are always inlined into their callers, so 32-byte vectors are
// never passed across a call, which is what this warning is about. GCC
// reports it at the end of the including file, so it stays off there: only
// the files with loops in lanes include this header.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvik::lanes {

using Lanes = double __attribute__((vector_size(32)));
using Mask = decltype(Lanes{} < Lanes{});
inline constexpr std::size_t kWidth = 4;

// Four doubles from p (or, as load<Wide>, eight); store writes any width back.
template <class V = Lanes>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(v[0])>, double>, "store writes doubles only");
  std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline Lanes splat(double x) { return Lanes{x, x, x, x}; }

// Lanes whose value is a finite number (not infinite, not NaN).
[[gnu::always_inline]] inline Mask finite(Lanes v) { return (v - v) == splat(0.0); }

// The four lanes summed in a fixed order.
[[gnu::always_inline]] inline double sum(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Eight doubles, for the copies compiled for AVX-512 alone.
using Wide = double __attribute__((vector_size(64)));
inline constexpr std::size_t kWideWidth = 8;

}  // namespace morvik::lanes

// MORVIK_NO_LANE_CLONES builds the portable copy alone (to test it on a
// machine that would pick the AVX2 or the wide one).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(MORVIK_NO_LANE_CLONES)
#define MORVIK_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#define MORVIK_WIDE_LANES 1
#define MORVIK_WIDE_TARGET __attribute__((target("arch=x86-64-v4")))
namespace morvik::lanes {
// Whether this CPU (and its OS) runs the AVX-512 copies.
inline bool wide() {
  // (the CPU's features are read here first when a static constructor asks)
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("x86-64-v4"));
  return yes;
}
}  // namespace morvik::lanes
#else
#define MORVIK_LANE_CLONES
#define MORVIK_WIDE_LANES 0
#endif
