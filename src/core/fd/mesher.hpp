// The grid's space axis: where the nodes sit and how far apart they are.
// Every engine and the package's grid Greeks read the nodes from here, so
// the coordinates are laid in one place only.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morvik::fd {

class Mesher {
 public:
  // 2·n_x + 1 equally spaced coordinates descending from offset + max_x
  // (node 0, the top edge) to offset − max_x; node n_x is the centre.
  static Mesher uniform(std::uint64_t n_x, double max_x, double offset);

  std::span<const double> nodes() const { return nodes_; }
  std::size_t size() const { return nodes_.size(); }
  double dx() const { return dx_; }  // node spacing, max_x / n_x

 private:
  Mesher(std::vector<double> nodes, double dx) : nodes_(std::move(nodes)), dx_(dx) {}
  std::vector<double> nodes_;
  double dx_;
};

}  // namespace morvik::fd
