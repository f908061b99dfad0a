// An expression (snapper or phrase) backed by a Python callable.
#pragma once

#include <string>
#include <vector>

#include "core/timetable/expression.hpp"
#include "python/handle.hpp"

namespace morvik::py {

class PyExpression final : public Expression {
 public:
  PyExpression(Ref fn, std::vector<std::string> inputs) : fn_(std::move(fn)), inputs_(std::move(inputs)) {}
  const std::vector<std::string>& input_names() const override { return inputs_; }
  // Calls fn with one list of float64 arrays; converts the returned list.
  Result<std::vector<ValueVector>> evaluate(std::vector<ValueVector> inputs) const override;

 private:
  Ref fn_;
  std::vector<std::string> inputs_;
};

}  // namespace morvik::py
