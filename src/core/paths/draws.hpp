// The draw seam: where a native path source takes its random numbers, a
// buffer at a time (one virtual call per step's block, never one per
// number). A generator behind it may be NumPy's bit generator read through
// its capsule (so a seed gives the stream the package's simulators would
// draw), or a Sobol sequence whose points a Brownian bridge orders; the
// source does not know which.
#pragma once

#include <span>

#include "core/error.hpp"

namespace morvik {

class Draws {
 public:
  virtual ~Draws() = default;
  // Fills every element of `out` with the next independent draws: uniforms
  // on the open interval (0, 1), or standard normals. A generator that
  // cannot give them (a low-discrepancy sequence past its dimensions, a
  // failed callback) says why instead.
  virtual Result<void> uniforms(std::span<double> out) = 0;
  virtual Result<void> normals(std::span<double> out) = 0;
};

}  // namespace morvik
