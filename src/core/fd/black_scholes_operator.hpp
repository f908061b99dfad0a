// The Black-Scholes operator in the log of one asset's value: drift μ − σ²/2
// with μ the asset's rate over the step, diffusion σ, discounting at the
// discount curve's rate. σ is the model's Volatility; while it is flat the
// coefficients do not depend on the node.
#pragma once

#include "core/fd/fd_settings.hpp"
#include "core/fd/operator.hpp"
#include "core/models/black_scholes.hpp"

namespace morvik::fd {

struct BlackScholesFd {
  FdSettings settings;
  models::BlackScholes model;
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
