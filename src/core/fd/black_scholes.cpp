#include "core/fd/black_scholes.hpp"

#include <cmath>

namespace morvik::fd {

Result<double, ModelError> BlackScholesModel::grid_offset() const {
  auto forward = p_.settings.dataset.forward_value(p_.asset, 0.0);
  MORVIK_TRY(forward);
  return std::log(*forward);
}

Result<ValueVector, ModelError> BlackScholesModel::asset_value(std::string_view name, std::int64_t t_ms,
                                                               double quantity, const Mesher& mesher) const {
  if (name == p_.asset) {
    // The asset is worth e^y at the node whose coordinate is y, at any time.
    const auto nodes = mesher.nodes();
    ValueVector amount = ValueVector::uninitialized(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) amount[i] = quantity * std::exp(nodes[i]);
    return amount;
  }
  return forward_amount(p_.settings, name, t_ms, quantity);
}

}  // namespace morvik::fd
