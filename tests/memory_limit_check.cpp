// Command-line probe of core/memory_limit for tests/test_resource_limits.py:
//   memory_limit_check budget
//   memory_limit_check KEY WIDTH BYTES_PER_ELEMENT [BUDGET]
// prints the budget in bytes, or "ok", or the error text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/memory_limit.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "budget") {
    std::printf("%llu\n", static_cast<unsigned long long>(morvik::memory_budget_bytes()));
    return 0;
  }
  if (argc != 4 && argc != 5) return 2;
  const auto width = std::strtoull(argv[2], nullptr, 10);
  const auto bytes = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  const auto result = argc == 5 ? morvik::check_width_fits_within(argv[1], width, bytes, std::strtoull(argv[4], nullptr, 10))
                                : morvik::check_width_fits(argv[1], width, bytes);
  std::printf("%s\n", result ? "ok" : result.error().c_str());
  return 0;
}
