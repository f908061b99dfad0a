#include "core/fd/mesher.hpp"

namespace morvik::fd {

Mesher Mesher::uniform(std::uint64_t n_x, double max_x, double offset) {
  const std::size_t m = static_cast<std::size_t>(2 * n_x + 1);
  const double dx = max_x / static_cast<double>(n_x);
  // The node is formed first and shifted after, in two roundings, as the
  // package's coordinates and every stored price were computed.
  const double h = n_x == 0 ? 0.0 : -2.0 * max_x / static_cast<double>(2 * n_x);
  std::vector<double> nodes(m);
  for (std::size_t i = 0; i < m; ++i) nodes[i] = static_cast<double>(i) * h + max_x;
  for (double& x : nodes) x = x + offset;
  return Mesher(std::move(nodes), dx);
}

}  // namespace morvik::fd
