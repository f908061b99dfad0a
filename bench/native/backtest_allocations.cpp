// Heap allocations and peak heap of a backtest run in the core alone: the
// same contract as bench_backtest.py (10 tracks, Plus with a Max every 100
// events, constant source, cashflows recorded), built directly as columns.
// Every malloc/realloc/calloc made by the core (linked with --wrap) and every
// operator new is counted, with the bytes live at the peak.
//
// Built and run by bench/bench_backtest_allocations.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "core/engine/backtest_model.hpp"
#include "core/engine/constant_value_source.hpp"
#include "core/engine/driver.hpp"

namespace {
std::size_t g_count = 0;
std::size_t g_live = 0;
std::size_t g_peak = 0;
bool g_on = false;

void note_alloc(void* p) {
  if (!g_on || p == nullptr) return;
  ++g_count;
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
}
void note_free(void* p) {
  if (!g_on || p == nullptr) return;
  const std::size_t n = malloc_usable_size(p);
  g_live = g_live > n ? g_live - n : 0;
}
}  // namespace

extern "C" {
void* __real_malloc(std::size_t);
void* __real_realloc(void*, std::size_t);
void __real_free(void*);
void* __wrap_malloc(std::size_t n) {
  void* p = __real_malloc(n);
  note_alloc(p);
  return p;
}
void* __wrap_realloc(void* old, std::size_t n) {
  note_free(old);
  void* p = __real_realloc(old, n);
  note_alloc(p);
  return p;
}
void __wrap_free(void* p) {
  note_free(p);
  __real_free(p);
}
}

// Straight to the real allocator: going through malloc would count twice.
void* operator new(std::size_t n) {
  void* p = __real_malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  __real_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  __real_free(p);
}

using namespace morvik;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t tracks = 10, max_every = 100;
  std::vector<std::int64_t> time(n), track(n), op(n), unit(n, 0);
  std::vector<double> quantity(n);
  for (std::size_t k = 0; k < n; ++k) {
    time[k] = static_cast<std::int64_t>(k) * 60000;
    track[k] = static_cast<std::int64_t>(k % tracks);
    op[k] = k % max_every == 0 ? 1 : 0;
    quantity[k] = 1.0 + static_cast<double>(k % 7);
  }
  EventColumns columns;
  columns.length = n;
  columns.time.values = time.data();
  columns.track.keys.values = track.data();
  columns.op.keys.values = op.data();
  columns.quantity.values = quantity.data();
  columns.unit.keys.values = unit.data();
  columns.track.dictionary.is_utf8 = true;
  for (std::size_t k = 0; k < tracks; ++k) columns.track.dictionary.values.emplace_back("leg" + std::to_string(k));
  columns.op.dictionary = {true, {std::string("+"), std::string(">")}};
  columns.unit.dictionary = {true, {std::string("EUR")}};
  auto timetable = build_timetable(std::move(columns), ExpressionMaps{});
  if (!timetable) return 1;

  ConstantValueSource source("USD");
  BacktestModel model(source);
  g_on = true;
  const auto start = std::chrono::steady_clock::now();
  auto ledger = run_valuation(model, *timetable);
  if (!ledger) return 2;
  std::vector<TrackCashflows> cashflows = ledger->take_cashflows();
  const auto stop = std::chrono::steady_clock::now();
  g_on = false;
  std::size_t records = 0;
  for (const auto& t : cashflows) records += t.records.size();
  const double seconds = std::chrono::duration<double>(stop - start).count();
  std::printf("{\"n\": %zu, \"records\": %zu, \"allocations\": %zu, \"peak_bytes\": %zu, \"seconds\": %.6f}\n", n, records,
              g_count, g_peak, seconds);
  return 0;
}
