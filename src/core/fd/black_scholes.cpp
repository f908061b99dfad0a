/*
 * Supplies the grid engine with the centre of the log-value axis and with asset amounts at an
 * event. The modelled asset is priced node by node from cached exponentials, and other assets go
 * through their forward.
 */
#include "core/fd/black_scholes.hpp"

#include <cmath>

namespace morvik::fd {

Result<double> BlackScholesModel::grid_offset() const {
  auto forward = p_.settings.dataset.forward_value(p_.model.asset, 0.0);
  MORVIK_TRY(forward);
  return std::log(*forward);
}

Result<ValueVector> BlackScholesModel::asset_value(std::string_view name, std::int64_t t_ms,
                                                               double quantity, const Mesher& mesher) const {
  if (name == p_.model.asset) {
    // The asset is worth e^y at the node whose coordinate is y, at any time.
    const auto nodes = mesher.nodes();
    // The address alone cannot identify a mesher, since a later one may reuse freed storage, so
    // the size and both end values are compared too. The empty test comes before front() and
    // back(), which need at least one element.
    if (spots_for_ != nodes.data() || spots_.size() != nodes.size() || spots_.empty() ||
        spots_.front() != std::exp(nodes.front()) || spots_.back() != std::exp(nodes.back())) {
      spots_ = node_spots(mesher);
      spots_for_ = nodes.data();
    }
    // The storage starts uninitialized, so the loop below has to write every element.
    ValueVector amount = ValueVector::uninitialized(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) amount[i] = quantity * spots_[i];
    return amount;
  }
  return forward_amount(p_.settings, name, t_ms, quantity);
}

std::vector<double> node_spots(const Mesher& mesher) {
  const auto nodes = mesher.nodes();
  std::vector<double> spots(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) spots[i] = std::exp(nodes[i]);
  return spots;
}

}  // namespace morvik::fd
