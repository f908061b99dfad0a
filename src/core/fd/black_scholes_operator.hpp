// The Black-Scholes operator in the log of one asset's value: drift μ − σ²/2
// with μ the asset's rate over the step, diffusion σ, discounting at the
// discount curve's rate. The coefficients do not depend on the node.
#pragma once

#include <string>

#include "core/fd/fd_settings.hpp"
#include "core/fd/operator.hpp"

namespace morvik::fd {

struct BlackScholesFd {
  FdSettings settings;
  double vol = 0.0;   // σ, per square-root year
  std::string asset;  // the modelled asset
};

class BlackScholesOperator final : public FdOperator {
 public:
  explicit BlackScholesOperator(const BlackScholesFd& params) : p_(params) {}

  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher& mesher,
                                         ExplicitRows& rows) const override;

 private:
  const BlackScholesFd& p_;
};

}  // namespace morvik::fd
