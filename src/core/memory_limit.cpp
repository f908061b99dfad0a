#include "core/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

std::uint64_t left_under(std::uint64_t limit, std::uint64_t used) {
  if (limit == kUnlimited) return kUnlimited;
  return used >= limit ? 0 : limit - used;
}

// "Key:   1234 kB" from a /proc file of that layout; kUnlimited when absent.
std::uint64_t proc_kib_field(const char* path, const char* key) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return kUnlimited;
  char line[256];
  std::uint64_t value = kUnlimited;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      unsigned long long kib = 0;
      if (std::sscanf(line + n + 1, "%llu", &kib) == 1) value = static_cast<std::uint64_t>(kib) * 1024;
      break;
    }
  }
  std::fclose(f);
  return value;
}

// A byte count from a one-number file; kUnlimited for "max", absence or a
// v1 "no limit" value near 2^63.
std::uint64_t file_bytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return kUnlimited;
  unsigned long long bytes = 0;
  const int read = std::fscanf(f, "%llu", &bytes);
  std::fclose(f);
  if (read != 1 || bytes == 0 || bytes >= (1ULL << 62)) return kUnlimited;
  return static_cast<std::uint64_t>(bytes);
}

// The process's cgroup directory from /proc/self/cgroup: the "0::" line for
// v2 (`v2`), the line whose controller list contains "memory" for v1; ""
// when not found.
std::string cgroup_path(bool v2) {
  std::FILE* f = std::fopen("/proc/self/cgroup", "r");
  if (f == nullptr) return {};
  char line[1024];
  std::string out;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto first = s.find(':');
    const auto second = first == std::string::npos ? first : s.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = s.substr(first + 1, second - first - 1);
    const bool match = v2 ? s.compare(0, first, "0") == 0 && controllers.empty()
                          : ("," + controllers + ",").find(",memory,") != std::string::npos;
    if (match) {
      out = s.substr(second + 1);
      break;
    }
  }
  std::fclose(f);
  return out;
}

// What the memory cgroup still lets the process's group use: its limit less
// its current use (v2, then v1), looked up at the process's own cgroup and at
// the root of the mount (what a container sees). Containers get OOM-killed
// at this limit long before physical memory runs out.
std::uint64_t cgroup_room() {
  std::uint64_t room = kUnlimited;
  // Where the process's cgroup lies is read once: a process is seldom moved
  // to another, while the limits and the use in it are read at every call.
  static const std::string v2 = cgroup_path(true);
  for (const std::string& dir : {"/sys/fs/cgroup" + (v2 == "/" ? std::string() : v2), std::string("/sys/fs/cgroup")}) {
    const std::uint64_t limit = file_bytes(dir + "/memory.max");
    if (limit != kUnlimited) {
      const std::uint64_t used = file_bytes(dir + "/memory.current");
      room = std::min(room, left_under(limit, used == kUnlimited ? 0 : used));
    }
  }
  static const std::string v1 = cgroup_path(false);
  for (const std::string& dir :
       {"/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1), std::string("/sys/fs/cgroup/memory")}) {
    const std::uint64_t limit = file_bytes(dir + "/memory.limit_in_bytes");
    if (limit != kUnlimited) {
      const std::uint64_t used = file_bytes(dir + "/memory.usage_in_bytes");
      room = std::min(room, left_under(limit, used == kUnlimited ? 0 : used));
    }
  }
  return room;
}

std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t rlimit_room(int resource, const char* status_field) {
  const std::uint64_t limit = soft_limit(resource);
  if (limit == kUnlimited) return kUnlimited;
  const std::uint64_t used = proc_kib_field("/proc/self/status", status_field);
  return left_under(limit, used == kUnlimited ? 0 : used);
}

std::string bytes_text(std::uint64_t bytes) { return std::to_string(bytes); }

// The innermost snapshot open on this thread.
thread_local BudgetSnapshot* open_snapshot = nullptr;

}  // namespace

BudgetSnapshot::BudgetSnapshot() : outer_(open_snapshot) { open_snapshot = this; }

BudgetSnapshot::~BudgetSnapshot() { open_snapshot = outer_; }

namespace {

std::uint64_t read_budget_bytes() {
  // MemAvailable is what the kernel can hand out without swapping; without
  // it (old kernels, no /proc) the machine's physical memory is the bound.
  const std::uint64_t available = proc_kib_field("/proc/meminfo", "MemAvailable");
  return std::min({available, physical_memory(),
                   rlimit_room(RLIMIT_AS, "VmSize"), rlimit_room(RLIMIT_DATA, "VmData"), cgroup_room()});
}

}  // namespace

std::uint64_t memory_budget_bytes() {
  BudgetSnapshot* snapshot = open_snapshot;
  if (snapshot == nullptr) return read_budget_bytes();
  if (!snapshot->read_) {
    snapshot->bytes_ = read_budget_bytes();
    snapshot->read_ = true;
  }
  return snapshot->bytes_;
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

Result<void, std::string> check_run_fits_within(const RunFootprint& run, std::uint64_t budget_bytes) {
  // In long double: width × vectors × 8 may pass 2^64 for absurd inputs.
  const long double need = static_cast<long double>(run.width) * static_cast<long double>(run.vectors) * 8.0L;
  if (need <= static_cast<long double>(budget_bytes)) return {};
  std::string text(run.key);
  text += " = " + std::to_string(run.width) + " with " + std::string(run.what) + " needs about ";
  text += need >= 1.8e19L ? "more than " + bytes_text(kUnlimited) : bytes_text(static_cast<std::uint64_t>(need));
  text += " bytes, more than the " + bytes_text(budget_bytes) +
          " bytes this process can have (available memory, cgroup and address-space limits); lower " +
          std::string(run.key) + " or the statistics asked for in FLAGS";
  return fail(std::move(text));
}

Result<void, std::string> check_run_fits(const RunFootprint& run) {
  return check_run_fits_within(run, memory_budget_bytes());
}

}  // namespace morvik
