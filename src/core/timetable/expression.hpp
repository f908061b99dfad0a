// The seam between the engines and the caller's expressions (snappers and
// phrases). The adapter implements it with Python callables; the core's own
// formulas (timetable/formulas.hpp) implement it without any call back.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/named_map.hpp"
#include "core/value_vector.hpp"
#include "core/vector_view.hpp"

namespace morvik {

class Expression {
 public:
  virtual ~Expression() = default;
  // The names whose values are handed to `evaluate`, in order.
  virtual const std::vector<std::string>& input_names() const = 0;
  // Takes the input vectors (their memory may be handed on) and returns the
  // result vectors, or the rendered text of the call's failure.
  virtual Result<std::vector<ValueVector>> evaluate(std::vector<ValueVector> inputs) const = 0;
  // Whether `evaluate` may run on any thread, on several at once, holding
  // no lock of the caller's: then a contract of such expressions is valued
  // block by block on the paths' threads. A callable of the caller's runs
  // on the calling thread only.
  virtual bool runs_on_any_thread() const { return false; }
  // Whether the expression reads its inputs where they lie: the engine may
  // then lend an asset's values in place instead of copying them.
  virtual bool reads_views() const { return false; }
  // `evaluate` on inputs given as views, valid for the call; `owned[k]` is
  // the vector behind views[k] when it is handed over (its buffer may be
  // taken), else empty. By default each input becomes a vector of its own.
  virtual Result<std::vector<ValueVector>> evaluate_views(std::span<const VectorView> views,
                                                          std::span<ValueVector> owned) const {
    std::vector<ValueVector> inputs;
    inputs.reserve(views.size());
    for (std::size_t k = 0; k < views.size(); ++k) {
      const bool handed = owned[k].size() == views[k].size && owned[k].data() == views[k].data;
      inputs.push_back(handed ? std::move(owned[k]) : ValueVector::copy_of(views[k].data, views[k].size));
    }
    return evaluate(std::move(inputs));
  }
};

using ExpressionPtr = std::shared_ptr<const Expression>;

struct Snapper {
  std::vector<std::string> out;  // names under which the results are stored
  ExpressionPtr expression;
};

struct ExpressionMaps {
  NamedMap<Snapper> snappers;
  NamedMap<ExpressionPtr> phrases;
};

}  // namespace morvik
