// Fails fast on a run width that cannot fit in memory. A requested number of
// paths or grid nodes sizes every value vector of the run; asking malloc for
// 2**40 doubles either fails deep inside an engine or, worse, succeeds lazily
// under overcommit and gets the process killed once the pages are touched.
// Checking the width against the memory the process may use, before the
// engine starts, turns that into a plain error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

// Bytes this process can still count on: the least of the machine's
// available memory (MemAvailable), what the address-space and data-segment
// limits leave above the process's current use, and what the memory cgroup
// (v2 or v1) leaves below its limit.
std::uint64_t memory_budget_bytes();

// While one is open on this thread, memory_budget_bytes() reads the system
// once and answers that number again: the checks of one pricing call (its
// width, then its whole footprint) see one budget, and the /proc and cgroup
// files are read once per call instead of once per check.
class BudgetSnapshot {
 public:
  BudgetSnapshot();
  ~BudgetSnapshot();
  BudgetSnapshot(const BudgetSnapshot&) = delete;
  BudgetSnapshot& operator=(const BudgetSnapshot&) = delete;

 private:
  friend std::uint64_t memory_budget_bytes();
  BudgetSnapshot* outer_;
  std::uint64_t bytes_ = 0;
  bool read_ = false;
};

// What one run holds at its peak: `vectors` vectors of `width` doubles (the
// run's buffers, one vector per track, and the records of the statistics
// asked for). `key` names the setting that sets the width and `what` says
// what was counted ("300 rows, 2 tracks and the CASHFLOW records").
struct RunFootprint {
  std::string_view key;
  std::uint64_t width = 0;
  std::uint64_t vectors = 0;
  std::string_view what;
};
Result<void, std::string> check_run_fits_within(const RunFootprint& run, std::uint64_t budget_bytes);
Result<void, std::string> check_run_fits(const RunFootprint& run);

// Ok when `width` elements of `bytes_per_element` bytes fit in `budget_bytes`;
// otherwise the text names `key`, the width and both sizes. Overflow-safe for
// any width.
Result<void> check_width_fits_within(std::string_view key, std::uint64_t width,
                                                  std::size_t bytes_per_element, std::uint64_t budget_bytes);

// The same against memory_budget_bytes(). `bytes_per_element` is what one
// path or node costs across the vectors the engine holds at once (e.g. four
// doubles for a Monte Carlo run: the discount, an asset value, a track value
// and their product).
Result<void> check_width_fits(std::string_view key, std::uint64_t width,
                                           std::size_t bytes_per_element);

}  // namespace morvik
