// Standard normals straight from a generator's 64-bit outputs by Marsaglia
// and Tsang's ziggurat: the normal density cut into 256 layers of equal
// area: the base strip (standing for the tail too) and 255 rectangles
// above it. An output picks a layer (its low 8 bits), a sign (bit 8) and a
// point across the layer (its top 52 bits); about 98.5% of the time the point
// lies in the part of the layer under the curve for sure, and the normal is
// that point: an index, a multiply and one compare, four lanes at a time.
// The rest (the wedges beside the curve, the tail past r) take more outputs
// from the same stream and the core's own exp and ln (lane_math.hpp), so
// every machine gives the same bits.
//
// The count of outputs per normal is not fixed, so the normals of a stream
// are defined one after another: each takes the stream's next outputs until
// it is accepted. A block of paths owns its stream, so its normals still do
// not depend on which thread draws them, nor on how its calls cut them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/paths/normals.hpp"

namespace morvik {

inline constexpr std::size_t kZigguratLayers = 256;

// The layers, computed once by the published recurrence with the core's own
// arithmetic (no libm), so the same bits everywhere. With f(x) = e^(−x²/2):
// x[1] = r, the base strip's edge; x[i + 1] = √(−2 ln(v / x[i] + f(x[i]))),
// each layer i ≥ 1 the rectangle [0, x[i]] × [f(x[i]), f(x[i + 1])] of area
// v; x[0] = v / f(r), the base strip [0, x[0]] × [0, f(r)] standing for the
// rectangle under r and the tail beyond it; x[256] = 0. r is the root that
// makes the top layer's area v as well. A point z across layer i with
// z < x[i + 1] lies under the curve for sure.
struct ZigguratTables {
  double r = 0.0;     // where the tail starts
  double area = 0.0;  // v, every layer's
  std::array<double, kZigguratLayers + 1> x{};
  std::array<double, kZigguratLayers + 1> f{};  // f(x[i])
};

const ZigguratTables& ziggurat_tables();

// Builds the tables (ziggurat_tables keeps one copy): for the tests.
ZigguratTables make_ziggurat_tables();

// How a stream of 64-bit outputs becomes normals.
enum class NormalMethod {
  box_muller,  // one open uniform per output, then box_muller: a fixed count per normal
  ziggurat,
};

// A Draws over a generator of 64-bit outputs. Uniforms are the outputs made
// open (open_uniform); normals follow `method`. A ziggurat draw keeps the
// outputs it took but did not use for the next call, so the stream is read in
// order whatever the calls' sizes.
class BitsDraws : public UniformDraws {
 public:
  explicit BitsDraws(NormalMethod method) : method_(method) {}
  NormalMethod method() const { return method_; }
  Result<void> uniforms(std::span<double> out) final;
  Result<void> normals(std::span<double> out) final;

 protected:
  // The stream's next outputs, in order.
  virtual void fill_bits(std::span<std::uint64_t> out) = 0;
  // The next outputs as open uniforms: by default through fill_bits; a
  // generator may write them in one pass.
  virtual void fill_uniforms(std::span<double> out);

 private:
  // The outputs taken for the ziggurat, used up to used_.
  void refill();
  std::uint64_t take() {
    if (used_ == bits_.size()) refill();
    return bits_[used_++];
  }
  // One normal from the stream by the whole algorithm, wedges and tail.
  double one_normal(const ZigguratTables& t);

  NormalMethod method_;
  std::vector<std::uint64_t> bits_;
  std::size_t used_ = 0;
};

}  // namespace morvik
