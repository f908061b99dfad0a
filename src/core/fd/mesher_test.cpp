/*
 * Checks the node layout with n_x = 4: spacing 1/4, running from 1.5 to −0.5. These values are
 * exact in binary, so == is enough.
 */
#include "core/fd/mesher.hpp"

#include "doctest.h"

namespace morvik::fd {
namespace {

TEST_CASE("2 n_x + 1 nodes descend from offset + max_x with the centre at the offset") {
  const Mesher m = Mesher::uniform(4, 1.0, 0.5);
  REQUIRE(m.size() == 9);
  CHECK(m.nodes()[0] == 1.5);
  CHECK(m.nodes()[4] == 0.5);
  CHECK(m.nodes()[8] == -0.5);
  CHECK(m.dx() == 0.25);
  for (std::size_t i = 1; i < m.size(); ++i) CHECK(m.nodes()[i] < m.nodes()[i - 1]);
}

}  // namespace
}  // namespace morvik::fd
