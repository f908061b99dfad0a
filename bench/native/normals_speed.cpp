// Nanoseconds per normal of the native paths' draws: a block's PCG64
// stream, one step's buffer (2048 normals) at a time, by each method; and
// per value of affine_exp (the paths' lazy exp when a value is read).
// Prints min, median and max over rounds, process time.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/paths/pcg64.hpp"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main() {
  using morvik::NormalMethod;
  constexpr std::size_t kBuffer = 2048, kCalls = 2048;
  std::vector<double> z(kBuffer);
  double sink = 0.0;
  for (auto [name, method] : {std::pair{"box-muller", NormalMethod::box_muller},
                              std::pair{"ziggurat", NormalMethod::ziggurat}}) {
    morvik::Pcg64Draws draws(morvik::Pcg64(12345, 67891), method);
    std::vector<double> ns;
    for (int round = 0; round < 9; ++round) {
      const double start = now();
      for (std::size_t c = 0; c < kCalls; ++c) {
        if (!draws.normals(z)) return 1;
        sink += z[c % kBuffer];
      }
      ns.push_back((now() - start) / (kBuffer * kCalls) * 1e9);
    }
    std::sort(ns.begin(), ns.end());
    std::printf("%s: min %.3f median %.3f max %.3f ns a normal\n", name, ns.front(), ns[ns.size() / 2], ns.back());
  }
  // the lazy exp of a read value: 2048 values at a time
  std::vector<double> x(kBuffer), out(kBuffer);
  for (std::size_t i = 0; i < kBuffer; ++i) x[i] = 0.001 * static_cast<double>(i) - 1.0;
  std::vector<double> ns;
  for (int round = 0; round < 9; ++round) {
    const double start = now();
    for (std::size_t c = 0; c < kCalls; ++c) {
      morvik::affine_exp(x.data(), out.data(), kBuffer, 1.0, 0.0, 100.0);
      sink += out[c % kBuffer];
    }
    ns.push_back((now() - start) / (kBuffer * kCalls) * 1e9);
  }
  std::sort(ns.begin(), ns.end());
  std::printf("affine_exp: min %.3f median %.3f max %.3f ns a value\n", ns.front(), ns[ns.size() / 2], ns.back());
  return sink == 12345.0;  // keeps the draws
}
