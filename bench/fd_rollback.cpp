// The rollback itself, without Python: the engine's mesher, operator and
// Crank-Nicolson scheme stepping one track (or several) from one year back to
// the pricing time under each model, on the same grids as the bare kernel.
// Linked against the core library.
//
// Usage: fd_rollback N_X STEPS TRACKS  ->  prints "model ns_per_node_step_and_track centre_value".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/fd/black_scholes.hpp"
#include "core/fd/hull_white.hpp"
#include "core/fd/mesher.hpp"
#include "core/fd/rollback.hpp"

using namespace morvik;

namespace {

constexpr std::int64_t kYearMs = 31'536'000'000;

AssetCurve curve(bool is_base, double log0, double log1) {
  return std::move(*AssetCurve::build(is_base, {0.0, 10.0}, {log0, log1}));
}

Dataset market() {
  Dataset::AssetMap assets;
  assets.emplace("USD", curve(true, 0.0, 10.0 * 0.05));
  assets.emplace("STK", curve(false, std::log(100.0), std::log(100.0 * std::exp(0.5))));
  return Dataset("USD", std::move(assets));
}

fd::FdSettings settings(std::uint64_t n_x, double max_x, int steps) {
  return fd::FdSettings{market(), n_x, max_x, 1.0 / steps, 0, 0};
}

// A call on the asset's value e^x for Black-Scholes, a unit bond for Hull-White.
double call_payoff(double x) { return std::fmax(std::exp(x) - 100.0, 0.0); }
double bond_payoff(double) { return 1.0; }

template <class Model>
double run(const Model& model, double (*payoff_at)(double), std::uint64_t n_x, double max_x, int steps, int tracks_count,
           double& centre) {
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const fd::Mesher mesher = fd::Mesher::uniform(n_x, max_x, *model.grid_offset());
    const std::size_t m = mesher.size();
    std::vector<ValueVector> values;
    std::vector<double*> tracks;
    for (int k = 0; k < tracks_count; ++k) {
      ValueVector payoff = ValueVector::uninitialized(m);
      for (std::size_t i = 0; i < m; ++i) payoff[i] = payoff_at(mesher.nodes()[i]);
      values.push_back(std::move(payoff));
    }
    for (auto& v : values) tracks.push_back(v.data());
    const std::int64_t dt = fd::timestep_millis(1.0 / steps);
    fd::Rollback rollback(mesher, model.step_operator(), kYearMs, dt);
    const auto t0 = std::chrono::steady_clock::now();
    // A failed roll would time a partial run: say why and stop instead.
    if (auto rolled = rollback.roll_to(0, tracks); !rolled) {
      std::fprintf(stderr, "rollback failed: %s\n", rolled.error().render().c_str());
      std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    best = std::fmin(best, ns / (static_cast<double>(m) * steps * tracks_count));
    centre = values[0][n_x];
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n_x = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 400;
  const int tracks = argc > 3 ? std::atoi(argv[3]) : 1;
  double centre = 0.0;

  const fd::BlackScholesFd bs{settings(n_x, 1.0, steps), {"STK", models::Volatility::flat(0.2)}};
  const double bs_ns = run(fd::BlackScholesModel(bs), call_payoff, n_x, 1.0, steps, tracks, centre);
  std::printf("black_scholes %.3f %.17g\n", bs_ns, centre);

  const fd::HullWhiteFd hw{settings(n_x, 0.1, steps), {0.1, 0.01}};
  const double hw_ns = run(fd::HullWhiteModel(hw), bond_payoff, n_x, 0.1, steps, tracks, centre);
  std::printf("hull_white %.3f %.17g\n", hw_ns, centre);
  return 0;
}
