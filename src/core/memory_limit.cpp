#include "core/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace morvik {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kUnlimited;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(page_size);
  return p > kUnlimited / s ? kUnlimited : p * s;
}

std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// cgroup v2: "max" or a byte count. Containers get OOM-killed at this limit
// long before physical memory runs out.
std::uint64_t cgroup_limit() {
  std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r");
  if (f == nullptr) return kUnlimited;
  unsigned long long bytes = 0;
  const int read = std::fscanf(f, "%llu", &bytes);
  std::fclose(f);
  return read == 1 && bytes > 0 ? static_cast<std::uint64_t>(bytes) : kUnlimited;
}

}  // namespace

std::uint64_t memory_budget_bytes() {
  return std::min({physical_memory(), soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA), cgroup_limit()});
}

Result<void> check_width_fits_within(std::string_view key, std::uint64_t width,
                                                  std::size_t bytes_per_element, std::uint64_t budget_bytes) {
  const std::uint64_t per = std::max<std::uint64_t>(bytes_per_element, 1);
  if (width <= budget_bytes / per) return {};
  std::string text(key);
  text += " = " + std::to_string(width) + " needs ";
  text += width > kUnlimited / per ? "more than " + std::to_string(kUnlimited) : std::to_string(width * per);
  text += " bytes, more than the " + std::to_string(budget_bytes) + " bytes of memory available";
  return fail(Error(std::move(text)));
}

Result<void> check_width_fits(std::string_view key, std::uint64_t width, std::size_t bytes_per_element) {
  return check_width_fits_within(key, width, bytes_per_element, memory_budget_bytes());
}

}  // namespace morvik
