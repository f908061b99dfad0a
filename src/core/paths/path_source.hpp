// The Monte Carlo engine's seam for paths: whatever moves the paths (the
// caller's Python state through the adapter, or a native source of this
// folder) is asked once per event time for the whole block of paths the run
// prices (the engine's width), never once per path. A native source keeps
// its paths in buffers sized once and lends views of them (advance_view,
// value_view), so a step neither allocates nor copies; its random numbers
// come through the draw seam (draws.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/value_vector.hpp"
#include "core/vector_view.hpp"

namespace morvik {

// Monte Carlo path state. Each call returns a value, or nothing when the
// answer is not numeric (the engine then uses the curves), or the rendered
// text of the failure.
class PathSource {
 public:
  virtual ~PathSource() = default;
  // Moves every path to year fraction y; the step's discount factor.
  virtual Result<std::optional<ValueVector>> advance(double y) = 0;
  // The asset's value on every path at the current step.
  virtual Result<std::optional<ValueVector>> value(std::string_view asset) = 0;

  // The same answers for immediate use: a view valid until the next call to
  // the source. A source may lend its own buffer (a NumPy array read in
  // place); by default the answer is kept in `holder`.
  virtual Result<std::optional<VectorView>> advance_view(double y, ValueVector& holder) {
    return held(advance(y), holder);
  }
  virtual Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector& holder) {
    return held(value(asset), holder);
  }

 private:
  static Result<std::optional<VectorView>> held(Result<std::optional<ValueVector>> answer,
                                                             ValueVector& holder) {
    MORVIK_TRY(answer);
    if (!*answer) return std::optional<VectorView>();
    holder = std::move(**answer);
    return std::optional<VectorView>(VectorView::of(holder));
  }
};

}  // namespace morvik
