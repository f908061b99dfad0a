#include "python/py_expression.hpp"

namespace morvik::py {

// Temporary until expression evaluation lands.
Result<std::vector<ValueVector>, std::string> PyExpression::evaluate(std::vector<ValueVector>) const {
  return fail(std::string("expression evaluation is not available yet"));
}

}  // namespace morvik::py
