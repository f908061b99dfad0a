// The Black-Scholes model of one asset: its value follows a lognormal
// diffusion around its forward curve, with volatility from a Volatility
// (flat, later a local surface). The drift and discounting come from the
// market's curves, not from here.
#pragma once

#include <string>

#include "core/models/volatility.hpp"

namespace morvik::models {

struct BlackScholes {
  std::string asset;  // the modelled asset
  Volatility vol;
};

}  // namespace morvik::models
