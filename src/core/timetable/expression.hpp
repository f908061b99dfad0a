// The seam between the engines and the caller's expressions (snappers and
// phrases). The adapter implements it with Python callables; the core's own
// formulas (timetable/formulas.hpp) implement it without any call back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/named_map.hpp"
#include "core/value_vector.hpp"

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
