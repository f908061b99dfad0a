/*
 * Hands asset valuation to forward_amount; the mesher goes unused because the forward does not
 * vary with x.
 */
#include "core/fd/hull_white.hpp"

namespace morvik::fd {

Result<ValueVector> HullWhiteModel::asset_value(std::string_view name, std::int64_t t_ms,
                                                            double quantity, const Mesher&) const {
  return forward_amount(p_.settings, name, t_ms, quantity);
}

}  // namespace morvik::fd
