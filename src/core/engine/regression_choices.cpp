#include "core/engine/regression_choices.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/engine/lanes.hpp"
#include "core/text.hpp"

namespace morvik {

std::vector<FitChunk> even_chunks(std::size_t width) {
  std::vector<FitChunk> out;
  for (std::size_t b = 0; b < width; b += kFitChunkPaths) out.push_back({b, std::min(kFitChunkPaths, width - b), b});
  return out;
}

void FitPart::Moments::add(const Moments& other) {
  // The two groups' means and deviations joined exactly: no sum of squares
  // about 0 that a large common level would cancel away.
  if (other.count == 0) return;
  if (count == 0) {
    *this = other;
    return;
  }
  const double na = static_cast<double>(count), nb = static_cast<double>(other.count), n = na + nb;
  const double d = other.mean - mean;
  mean += d * (nb / n);
  m2 += other.m2 + d * d * (na * (nb / n));
  count += other.count;
}

RegressionChoices::RegressionChoices(const RegressionSettings& settings, std::size_t width,
                                     std::vector<ChoiceRow> rows, std::vector<FitChunk> chunks)
    : settings_(settings),
      width_(width),
      rows_(std::move(rows)),
      basis_(settings.variables(), settings.degree),
      pathwise_(width),
      chunks_(chunks.empty() ? even_chunks(width) : std::move(chunks)),
      whole_(settings) {
  captures_.resize(rows_.size());
  if (settings_.frozen) {
    coefficients_ = settings_.coefficients;
  } else {
    coefficients_.assign(rows_.size() * settings_.row_width(), 0.0);
  }
  decision_.assign(width_, 0);
  track_slot_.resize(rows_.size());
  std::vector<std::uint64_t> tracks;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const auto it = std::find(tracks.begin(), tracks.end(), rows_[r].track);
    track_slot_[r] = static_cast<std::size_t>(it - tracks.begin());
    if (it == tracks.end()) tracks.push_back(rows_[r].track);
  }
  first_taken_.resize(tracks.size());
  const std::size_t k = settings_.variables(), m = basis_.size();
  // Room for three more: the gather writes four lanes at a time.
  index_.resize(width_ + 3);
  money_.resize(width_ + 3);
  target_.resize(width_ + 3);
  block_z_.resize(k * kBlock);
  block_a_.resize(m * kBlock);
  inv_scales_.resize(k);
  parts_.resize(chunks_.size());
  for (FitPart& part : parts_) {
    part.moments.resize(2 * k);
    part.qr.reset(m);
  }
  for (const FitPart& part : parts_) ordered_.push_back(&part);
  shifts_.resize(k);
  regressor_rows_.resize(k - 1);
  sums_.resize(8 * k);
}

std::size_t RegressionChoices::position(std::uint64_t event) const {
  // Rows are in increasing event order.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), event,
                             [](const ChoiceRow& r, std::uint64_t e) { return r.event < e; });
  if (it == rows_.end() || it->event != event) return rows_.size();
  return static_cast<std::size_t>(it - rows_.begin());
}

Result<void> RegressionChoices::capture(std::size_t position, ValueVector discount, std::vector<ValueVector> values) {
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (values[v].size() != 1 && values[v].size() != width_) {
      return fail(Error(fill("Regressor '{}' has {} values; expected one per path ({}) or a single value",
                                            {settings_.regressors[v], std::to_string(values[v].size()),
                                             std::to_string(width_)})));
    }
  }
  captures_[position] = Capture{std::move(discount), std::move(values)};
  return {};
}

namespace {

// The time of the calling thread's work, by the monotonic clock: a block's
// share of a row takes microseconds, in which a running thread is seldom
// descheduled, and the thread's own CPU clock is a system call that would
// cost a good part of that (blocks call this several times a row).
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

const std::uint8_t* RegressionChoices::decide(std::size_t position, OpKind kind, const ValueVector& amount,
                                              const ValueVector* continuation) {
  const double start = thread_seconds();
  const std::uint8_t* out = decide_row(position, kind, amount, continuation);
  note_decision(position, out);
  // Settlement decides each row once: what was captured for it is done with.
  captures_[position] = Capture{};
  seconds_ += thread_seconds() - start;
  return out;
}

namespace {

using lanes::Lanes;
using lanes::load;
using lanes::Mask;
using lanes::splat;
using lanes::store;

// One value per path (stride 1) or one for all (stride 0).
struct PathValues {
  const double* data;
  std::size_t stride;
};

// Four paths from p on, of which `avail` exist (the rest repeat the last).
[[gnu::always_inline]] inline Lanes load_paths(PathValues v, std::size_t p, std::size_t avail) {
  if (v.stride == 0) return splat(v.data[0]);
  if (avail >= 4) return load(v.data + p);
  const double* d = v.data + p;
  const std::size_t last = avail - 1;
  return Lanes{d[0], d[std::min<std::size_t>(1, last)], d[std::min<std::size_t>(2, last)],
               d[std::min<std::size_t>(3, last)]};
}

// What one row's estimate needs, for every path.
struct EstimateInputs {
  PathValues amount, continuation, discount;
  const ValueVector* regressors;  // variables - 1, each one value per path or one for all
  bool amount_known, in_the_money, holder;
  const double* centres;
  const double* scales;
  const double* beta;
  const double* inv_scales;  // 1 / scale, where the scale is not 0
  const PolynomialBasis* basis;
  double* z;      // variables x 4
  double* terms;  // basis terms x 4
};

// The decision of every path: a candidate (finite values, in the money
// where the fit was) whose estimated gain from exercising has the chooser's
// sign. Four paths at a time, in order, each in one go from its values to
// its decision, with the same arithmetic per path as the fit's own
// candidates; a fitted run and a run with the fit frozen decide alike.
MORVIK_LANE_CLONES
void estimate_rows(const EstimateInputs& in, std::size_t n, std::uint8_t* decision) {
  // Locals, and restrict: the byte stores of the decisions could otherwise
  // alias every setting, which would then be read again for each path.
  const std::size_t k = in.basis->variables(), m = in.basis->size();
  const std::uint32_t* __restrict parent = in.basis->parents();
  const std::uint32_t* __restrict variable = in.basis->variables_of_terms();
  const double* __restrict centres = in.centres;
  const double* __restrict scales = in.scales;
  const double* __restrict inv_scales = in.inv_scales;
  const double* __restrict beta = in.beta;
  double* __restrict z = in.z;
  double* __restrict terms = in.terms;
  std::uint8_t* __restrict out = decision;
  const PathValues amount_values = in.amount, continuation = in.continuation, discount = in.discount;
  const bool in_the_money = in.in_the_money, amount_known = in.amount_known;
  const Lanes sign = splat(in.holder ? 1.0 : -1.0);
  const Lanes zero = splat(0.0), one = splat(1.0);
  const bool fixed_discount = discount.stride == 0;
  const Lanes fixed_inv = splat(1.0 / discount.data[0]);
  for (std::size_t p = 0; p < n; p += 4) {
    const std::size_t avail = std::min<std::size_t>(4, n - p);
    const Lanes x = load_paths(amount_values, p, avail);
    const Lanes c = load_paths(continuation, p, avail);
    const Lanes inv = fixed_discount ? fixed_inv : one / load_paths(discount, p, avail);
    const Lanes money = x * inv, gain = (x - c) * inv;
    Mask ok = lanes::finite(money) & lanes::finite(gain);
    if (in_the_money) ok &= sign * money > zero;
    // A variable that does not vary has scale 0 and stays at 0.
    const Lanes amount = amount_known ? money : zero;
    store(z, scales[0] > 0.0 ? (amount - splat(centres[0])) * splat(inv_scales[0]) : zero);
    for (std::size_t v = 1; v < k; ++v) {
      const ValueVector& values = in.regressors[v - 1];
      const Lanes r = load_paths({values.data(), values.size() == 1 ? std::size_t{0} : std::size_t{1}}, p, avail);
      ok &= lanes::finite(r);
      store(z + 4 * v, scales[v] > 0.0 ? (r - splat(centres[v])) * splat(inv_scales[v]) : zero);
    }
    // The basis as PolynomialBasis::fill builds it, and the estimate.
    Lanes e = beta[0] != 0.0 ? zero + splat(beta[0]) * one : zero;
    if (k == 1) {
      // One variable: term j is term j - 1 times it, kept in registers.
      const Lanes z0 = load(z);
      Lanes t = one;
      for (std::size_t j = 1; j < m; ++j) {
        t = t * z0;
        if (beta[j] != 0.0) e += splat(beta[j]) * t;
      }
    } else {
      store(terms, one);
      for (std::size_t j = 1; j < m; ++j) {
        const Lanes t = load(terms + 4 * parent[j]) * load(z + 4 * variable[j]);
        store(terms + 4 * j, t);
        if (beta[j] != 0.0) e += splat(beta[j]) * t;
      }
    }
    // The holder takes a positive estimate, the issuer a negative one.
    const Mask take = ok & (sign * e > zero);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(take[0] & 1), static_cast<std::uint8_t>(take[1] & 1),
                                   static_cast<std::uint8_t>(take[2] & 1), static_cast<std::uint8_t>(take[3] & 1)};
    if (avail == 4) {
      std::memcpy(out + p, bytes, 4);
    } else {
      for (std::size_t l = 0; l < avail; ++l) out[p + l] = bytes[l];
    }
  }
}

// Four paths first, first + step, .. of which `avail` exist (the rest
// repeat the last). Built from the values directly: four scalar stores read
// back as one vector would stall on the store buffer.
[[gnu::always_inline]] inline Lanes load_step(PathValues v, std::size_t first, std::size_t step, std::size_t avail) {
  if (v.stride == 0) return splat(v.data[0]);
  if (step == 1 && avail >= 4) return load(v.data + first);
  const double* d = v.data + first;
  const std::size_t last = avail - 1;
  return Lanes{d[0], d[std::min<std::size_t>(1, last) * step], d[std::min<std::size_t>(2, last) * step],
               d[std::min<std::size_t>(3, last) * step]};
}

// The paths a fit may take: finite values, in the money where that applies.
struct CandidateTest {
  PathValues amount, continuation, discount;
  bool in_the_money, holder;
};

using Survey = RegressionChoices::Survey;

// For each set of lanes (bit l for lane l), the lane order that brings the
// set ones to the front, in order.
constexpr Mask kPackOrder[16] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
                                 {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
                                 {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};

using Index4 = std::uint32_t __attribute__((vector_size(16)));

// The fit's candidates among paths 0, step, 2 step, ..: gathered with their
// amount and target in the money of the row's time, so the later passes
// read them in order. Four paths at a time, with no branch: the candidates
// among them are moved to the front of the lanes and all four lanes are
// written (the buffers have room for three more than the paths), then the
// count moves on by the candidates. The paths themselves, counted from
// `base`, go to `index` unless it is null. Returns the count.
MORVIK_LANE_CLONES
std::size_t gather_candidates(const CandidateTest& test, std::size_t n, std::size_t step, std::size_t base,
                              std::uint32_t* index, double* money, double* target) {
  const Lanes sign = splat(test.holder ? 1.0 : -1.0);
  const Lanes zero = splat(0.0), one = splat(1.0);
  const bool fixed_discount = test.discount.stride == 0;
  const Lanes fixed_inv = splat(1.0 / test.discount.data[0]);
  const auto stride = static_cast<long long>(step);
  const Mask lane_offsets = Mask{0, 1, 2, 3} * stride + static_cast<long long>(base);
  const std::size_t taken = (n + step - 1) / step;
  std::size_t count = 0;
  for (std::size_t q = 0; q < taken; q += 4) {
    const std::size_t avail = std::min<std::size_t>(4, taken - q), first = q * step;
    const Lanes x = load_step(test.amount, first, step, avail);
    const Lanes c = load_step(test.continuation, first, step, avail);
    const Lanes inv = fixed_discount ? fixed_inv : one / load_step(test.discount, first, step, avail);
    const Lanes a = x * inv, t = (x - c) * inv;
    Mask ok = lanes::finite(a) & lanes::finite(t);
    if (test.in_the_money) ok &= sign * a > zero;
    unsigned bits = static_cast<unsigned>((ok[0] & 1) | (ok[1] & 2) | (ok[2] & 4) | (ok[3] & 8));
    bits &= (1u << avail) - 1u;
    const Mask order = kPackOrder[bits];
    store(money + count, __builtin_shuffle(a, order));
    store(target + count, __builtin_shuffle(t, order));
    if (index != nullptr) {
      const Index4 paths = __builtin_convertvector(
          __builtin_shuffle(lane_offsets + static_cast<long long>(first), order), Index4);
      std::memcpy(index + count, &paths, sizeof paths);
    }
    count += static_cast<std::size_t>(__builtin_popcount(bits));
  }
  return count;
}

// What the first pass over a chunk reads: its values (each at the chunk's
// first path), the regressors' (per path, or null for one value for all),
// and per variable the shift its sums are taken about.
struct MeasureInputs {
  PathValues amount, continuation, discount;
  const double* const* regressors;  // variables - 1
  std::size_t variables;
  bool holder, amount_known;
  const double* shifts;  // per variable
  // Out: the candidates' count and, per variable, the lanes' sums of
  // (value - shift) and of its square (variables x 8).
  double* sums;
  std::size_t count;
};

// The first pass over a chunk's n paths, with no gathering: the survey, and
// for one set of candidates (in the money, or every finite path) their
// count and sums, the candidates picked by masks. A path with a regressor
// that is not a finite number is no candidate.
MORVIK_LANE_CLONES
void measure_chunk(MeasureInputs& in, std::size_t n, bool in_the_money, Survey& survey) {
  const std::size_t k = in.variables;
  const double* const* regressors = in.regressors;
  const bool amount_known = in.amount_known;
  const Lanes sign = splat(in.holder ? 1.0 : -1.0);
  const Lanes zero = splat(0.0), one = splat(1.0);
  const bool fixed_discount = in.discount.stride == 0;
  const Lanes fixed_inv = splat(1.0 / in.discount.data[0]);
  const Lanes shift0 = splat(in.shifts[0]);
  double* sums = in.sums;
  std::fill(sums, sums + 8 * k, 0.0);
  // The amount's sums stay in registers; the regressors' in memory.
  Lanes s0{}, q0{};
  Mask against{}, finite{}, in_money{}, count{};
  // Four paths, `there` the lanes that exist (all but in the last step).
  const auto step = [&](std::size_t p, std::size_t avail, Mask there) __attribute__((always_inline)) {
    const Lanes x = load_paths(in.amount, p, avail);
    const Lanes c = load_paths(in.continuation, p, avail);
    const Lanes inv = fixed_discount ? fixed_inv : one / load_paths(in.discount, p, avail);
    const Lanes a = x * inv, t = (x - c) * inv;
    const Mask ok = lanes::finite(a) & lanes::finite(t) & there;
    const Mask money_ok = ok & (sign * a > zero);
    against |= (sign * c < zero) & there;  // a NaN does not count
    finite -= ok;                          // each lane that counts is -1
    in_money -= money_ok;
    Mask take = in_the_money ? money_ok : ok;
    for (std::size_t v = 1; v < k; ++v) {
      if (regressors[v - 1] != nullptr) take &= lanes::finite(load_paths({regressors[v - 1], 1}, p, avail));
    }
    count -= take;  // as above
    if (amount_known) {
      const Lanes d = a - shift0;
      s0 += take ? d : zero;
      q0 += take ? d * d : zero;
    }
    for (std::size_t v = 1; v < k; ++v) {
      if (regressors[v - 1] == nullptr) continue;
      const Lanes d = load_paths({regressors[v - 1], 1}, p, avail) - splat(in.shifts[v]);
      double* m = sums + 8 * v;
      store(m, load(m) + (take ? d : zero));
      store(m + 4, load(m + 4) + (take ? d * d : zero));
    }
  };
  const Mask all = Mask{} == Mask{};
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) step(p, 4, all);
  if (p < n) step(p, n - p, Mask{0, 1, 2, 3} < static_cast<long long>(n - p));
  store(sums, s0);
  store(sums + 4, q0);
  Survey out;
  out.against = (against[0] | against[1] | against[2] | against[3]) != 0;
  out.finite = static_cast<std::size_t>(finite[0] + finite[1] + finite[2] + finite[3]);
  out.in_the_money = static_cast<std::size_t>(in_money[0] + in_money[1] + in_money[2] + in_money[3]);
  survey.add(out);
  in.count = static_cast<std::size_t>(count[0] + count[1] + count[2] + count[3]);
}

// The values from path `first` on.
PathValues from_path(PathValues v, std::size_t first) { return {v.data + first * v.stride, v.stride}; }

bool varies_by_path(const std::vector<ValueVector>& values) {
  for (const ValueVector& v : values) {
    if (v.size() != 1) return true;
  }
  return false;
}

// A chunk's candidates by the test, every `step`-th of its paths from its
// `from`-th, at the chunk's own place in the buffers (the paths in `index`
// when `by_path`). A candidate with a regressor that is not a finite number
// (a phrase's NaN), which would spoil the whole fit, is left out: every
// candidate when the regressor is one such number for all paths. Returns
// the count.
std::size_t take_candidates(const CandidateTest& test, const std::vector<ValueVector>& regressors,
                            const FitChunk& chunk, std::size_t from, std::size_t step, bool by_path,
                            std::uint32_t* index, double* money, double* target) {
  if (from >= chunk.size) return 0;
  const std::size_t start = chunk.begin + from;
  const CandidateTest at{from_path(test.amount, start), from_path(test.continuation, start),
                         from_path(test.discount, start), test.in_the_money, test.holder};
  index += chunk.begin;
  money += chunk.begin;
  target += chunk.begin;
  std::size_t count =
      gather_candidates(at, chunk.size - from, step, start, by_path ? index : nullptr, money, target);
  for (const ValueVector& values : regressors) {
    if (values.size() == 1) {
      if (!std::isfinite(values[0])) return 0;
      continue;
    }
    const double* src = values.data();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      index[kept] = index[i];
      money[kept] = money[i];
      target[kept] = target[i];
      kept += std::fabs(src[index[i]]) <= DBL_MAX ? 1 : 0;
    }
    count = kept;
  }
  return count;
}

// (x - centre) * inv over n values.
MORVIK_LANE_CLONES
void standardise(double* x, std::size_t n, double centre, double inv) {
  const Lanes c = splat(centre), s = splat(inv);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store(x + i, (load(x + i) - c) * s);
  for (; i < n; ++i) x[i] = (x[i] - centre) * inv;
}

// Where each of a row's values lies: one per path (stride 1) or one for all.
struct RowValues {
  PathValues x, c, d;
};

RowValues row_values(const ValueVector& amount, const ValueVector* continuation, const ValueVector& discount) {
  static const double zero = 0.0;
  return {{amount.data(), amount.size() == 1 ? std::size_t{0} : std::size_t{1}},
          continuation != nullptr
              ? PathValues{continuation->data(), continuation->size() == 1 ? std::size_t{0} : std::size_t{1}}
              : PathValues{&zero, 0},
          {discount.data(), discount.size() == 1 ? std::size_t{0} : std::size_t{1}}};
}

}  // namespace

bool RegressionChoices::needs_fit(std::size_t position) const {
  return !(rows_[position].amount_known && rows_[position].continuation_known);
}

void RegressionChoices::fit_row(std::size_t position, OpKind kind, const ValueVector& amount,
                                const ValueVector* continuation) {
  const std::size_t row_width = settings_.row_width();
  double* coef = coefficients_.data() + position * row_width;
  if (!needs_fit(position)) {
    std::fill(coef, coef + row_width, 0.0);
    coef[0] = 2.0;
    return;
  }
  // The passes over the chunks, as when other threads take them.
  const Survey survey = measure_paths(position, kind, amount, continuation);
  const std::size_t step = whole_.plan(rows_[position], survey, ordered_, coef);
  if (step == 0) return;
  fold_parts(position, kind, amount, continuation, coef, step);
  whole_.finish(ordered_, coef);
}

RegressionChoices::Survey RegressionChoices::measure(std::size_t position, OpKind kind, const ValueVector& amount,
                                                     const ValueVector* continuation) {
  const double start = thread_seconds();
  const Survey survey = measure_paths(position, kind, amount, continuation);
  seconds_ += thread_seconds() - start;
  return survey;
}

void RegressionChoices::measure_all_finite(std::size_t position, OpKind kind, const ValueVector& amount,
                                           const ValueVector* continuation) {
  if (measured_all_finite_) return;
  const double start = thread_seconds();
  Survey again;
  measure_chunks(position, kind, amount, continuation, false, again);
  seconds_ += thread_seconds() - start;
}

RegressionChoices::Survey RegressionChoices::measure_paths(std::size_t position, OpKind kind,
                                                           const ValueVector& amount,
                                                           const ValueVector* continuation) {
  // The fit takes the paths in the money when it may and no path's
  // continuation has the chooser's sign against it: that set first, with the
  // survey that tells; every finite path when these paths rule the money out.
  const bool money = may_fit_in_the_money(settings_, rows_[position]);
  Survey survey, again;
  measure_chunks(position, kind, amount, continuation, money, survey);
  measured_all_finite_ = !money;
  if (money && survey.against) {
    measure_chunks(position, kind, amount, continuation, false, again);
    measured_all_finite_ = true;
  }
  return survey;
}

void RegressionChoices::fold(std::size_t position, OpKind kind, const ValueVector& amount,
                             const ValueVector* continuation, const double* fit, std::size_t step) {
  const double start = thread_seconds();
  fold_parts(position, kind, amount, continuation, fit, step);
  seconds_ += thread_seconds() - start;
}

void RegressionChoices::measure_chunks(std::size_t position, OpKind kind, const ValueVector& amount,
                                       const ValueVector* continuation, bool in_the_money, Survey& survey) {
  const ChoiceRow& row = rows_[position];
  const Capture& cap = captures_[position];
  const std::size_t k = settings_.variables();
  const RowValues v = row_values(amount, continuation, cap.discount);
  // One number for all paths that is not finite leaves no candidate.
  bool none = false;
  for (const ValueVector& values : cap.values) none = none || (values.size() == 1 && !std::isfinite(values[0]));
  const std::size_t mode = in_the_money ? 1 : 0;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const FitChunk& chunk = chunks_[c];
    const std::size_t begin = chunk.begin, n = chunk.size;
    // The sums are taken about a value of the chunk's own (its first finite
    // one), so that a large common level does not cancel the spread away.
    const PathValues x = from_path(v.x, begin), d = from_path(v.d, begin);
    shifts_[0] = 0.0;
    for (std::size_t p = 0; p < n && row.amount_known; ++p) {
      const double money = x.data[p * x.stride] * (1.0 / d.data[p * d.stride]);
      if (std::isfinite(money)) {
        shifts_[0] = money;
        break;
      }
    }
    for (std::size_t r = 1; r < k; ++r) {
      const ValueVector& values = cap.values[r - 1];
      regressor_rows_[r - 1] = values.size() == 1 ? nullptr : values.data() + begin;
      shifts_[r] = values.size() == 1 ? values[0] : 0.0;
      for (std::size_t p = 0; p < n && values.size() != 1; ++p) {
        if (std::isfinite(values[begin + p])) {
          shifts_[r] = values[begin + p];
          break;
        }
      }
    }
    MeasureInputs in{x,     from_path(v.c, begin), d, regressor_rows_.data(), k, kind == OpKind::Max,
                     row.amount_known, shifts_.data(), sums_.data(), 0};
    measure_chunk(in, n, in_the_money, survey);
    // The moments of each variable: the amount, 0 when it is not known at
    // the row (a constant that carries nothing); a regressor with one value
    // for all paths has that mean and no spread.
    const std::size_t count = none ? 0 : in.count;
    for (std::size_t r = 0; r < k; ++r) {
      FitPart::Moments& mo = parts_[c].moments[mode * k + r];
      mo = FitPart::Moments{count, 0.0, 0.0};
      if (count == 0) continue;
      if (r == 0 ? !row.amount_known : regressor_rows_[r - 1] == nullptr) {
        mo.mean = r == 0 ? 0.0 : shifts_[r];
        continue;
      }
      const double* sums = sums_.data() + 8 * r;
      const double sum = lanes::sum(load(sums)), squares = lanes::sum(load(sums + 4));
      const double cnt = static_cast<double>(count);
      mo.mean = shifts_[r] + sum / cnt;
      mo.m2 = std::max(squares - sum * (sum / cnt), 0.0);
    }
  }
}

void RegressionChoices::fold_parts(std::size_t position, OpKind kind, const ValueVector& amount,
                                   const ValueVector* continuation, const double* fit, std::size_t step) {
  const ChoiceRow& row = rows_[position];
  const Capture& cap = captures_[position];
  const std::size_t k = settings_.variables(), m = basis_.size();
  const std::size_t mode = fit[0] > 0.0 ? 1 : 0;
  const double* centres = fit + 1;
  const double* scales = fit + 1 + k;
  const RowValues v = row_values(amount, continuation, cap.discount);
  const CandidateTest test{v.x, v.c, v.d, mode == 1, kind == OpKind::Max};
  const bool by_path = varies_by_path(cap.values);
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const FitChunk& chunk = chunks_[c];
    FitPart& part = parts_[c];
    // Paths 0, step, 2 step, .. of all the fit's paths.
    const std::size_t from = (step - chunk.first % step) % step;
    const std::size_t count = take_candidates(test, cap.values, chunk, from, step, by_path, index_.data(),
                                              money_.data(), target_.data());
    part.candidates = count;
    part.qr.reset(m);
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
      const std::size_t rows = std::min(kBlock, count - begin);
      fill_block(row, cap, chunk.begin + begin, rows, centres, scales);
      part.qr.add(block_a_.data(), rows, kBlock, target_.data() + chunk.begin + begin);
    }
  }
}

ChunkedFit::ChunkedFit(const RegressionSettings& settings) : settings_(settings) {}

std::size_t ChunkedFit::plan(const ChoiceRow& row, const FitSurvey& survey, const std::vector<const FitPart*>& parts,
                             double* fit) {
  const double start = thread_seconds();
  const std::size_t k = settings_.variables(), m = settings_.basis_size(), row_width = settings_.row_width();
  const bool in_the_money = may_fit_in_the_money(settings_, row) && !survey.against;
  const std::size_t mode = in_the_money ? 1 : 0;
  std::fill(fit, fit + row_width, 0.0);
  sums_.assign(k, FitPart::Moments{});
  for (const FitPart* part : parts) {
    for (std::size_t v = 0; v < k; ++v) sums_[v].add(part->moments[mode * k + v]);
  }
  std::size_t step = 0;
  if (sums_[0].count < m) {
    // Too few paths to fit (fewer still on every s-th): no exercise at this row.
    fit[0] = -1.0;
  } else {
    fit[0] = static_cast<double>(mode);
    double* centres = fit + 1;
    double* scales = fit + 1 + k;
    for (std::size_t v = 0; v < k; ++v) {
      const FitPart::Moments& mo = sums_[v];
      const double sd = std::sqrt(mo.m2 / static_cast<double>(mo.count));
      centres[v] = mo.mean;
      // A variable that does not vary (relative to its size) stays at 0.
      scales[v] = (std::isfinite(sd) && sd > 1e-12 * std::fabs(centres[v]) && sd > 1e-300) ? sd : 0.0;
    }
    const std::size_t all = in_the_money ? survey.in_the_money : survey.finite;
    step = all > settings_.fit_paths ? (all + settings_.fit_paths - 1) / settings_.fit_paths : 1;
  }
  seconds_ += thread_seconds() - start;
  return step;
}

void ChunkedFit::finish(const std::vector<const FitPart*>& parts, double* fit) {
  const double start = thread_seconds();
  const std::size_t k = settings_.variables(), m = settings_.basis_size();
  std::size_t count = 0;
  for (const FitPart* part : parts) count += part->candidates;
  if (count < m) {
    std::fill(fit, fit + settings_.row_width(), 0.0);
    fit[0] = -1.0;
  } else {
    // The chunks' factors stacked in chunk order: the factor of all their rows.
    qr_.reset(m);
    for (const FitPart* part : parts) {
      if (part->candidates != 0) qr_.merge(part->qr);
    }
    qr_.solve(fit + 1 + 2 * k, work_);
  }
  seconds_ += thread_seconds() - start;
}

const std::uint8_t* RegressionChoices::decide_row(std::size_t position, OpKind kind, const ValueVector& amount,
                                                  const ValueVector* continuation) {
  if (!settings_.frozen) fit_row(position, kind, amount, continuation);
  // The row's fit, made here or handed in, decides every path on its own.
  const ChoiceRow& row = rows_[position];
  const Capture& cap = captures_[position];
  const std::size_t n = width_, k = settings_.variables();
  const double* coef = coefficients_.data() + position * settings_.row_width();
  std::uint8_t* decision = decision_.data();
  const bool holder = kind == OpKind::Max;
  const RowValues v = row_values(amount, continuation, cap.discount);
  const double mode = coef[0];
  if (mode < 0.0) {
    std::fill(decision, decision + n, 0);
    return decision;
  }
  if (mode > 1.0) {
    // Strict comparison, as the pathwise rule: a NaN on either side continues.
    for (std::size_t p = 0; p < n; ++p) {
      const double xp = v.x.data[p * v.x.stride], cp = v.c.data[p * v.c.stride];
      decision[p] = (holder ? xp > cp : xp < cp) ? 1 : 0;
    }
    return decision;
  }
  for (std::size_t r = 0; r + 1 < k; ++r) {
    const ValueVector& values = cap.values[r];
    if (values.size() == 1 && !std::isfinite(values[0])) {
      std::fill(decision, decision + n, 0);
      return decision;
    }
  }
  const double* centres = coef + 1;
  const double* scales = coef + 1 + k;
  const double* beta = coef + 1 + 2 * k;
  for (std::size_t r = 0; r < k; ++r) inv_scales_[r] = scales[r] > 0.0 ? 1.0 / scales[r] : 0.0;
  const EstimateInputs in{v.x,     v.c,    v.d,  cap.values.data(), row.amount_known,    mode > 0.0,      holder,
                          centres, scales, beta, inv_scales_.data(), &basis_, block_z_.data(), block_a_.data()};
  estimate_rows(in, n, decision);
  return decision;
}

void RegressionChoices::set_fit(std::size_t position, const double* row) {
  const std::size_t w = settings_.row_width();
  std::copy(row, row + w, coefficients_.data() + position * w);
}

void RegressionChoices::gather(const ChoiceRow& row, const Capture& cap, std::size_t v, std::size_t begin,
                               std::size_t rows, double* out) const {
  // Variable 0, the amount, only when it is known at the row; otherwise it
  // is a constant and carries nothing.
  if (v == 0) {
    if (row.amount_known) {
      std::copy(money_.data() + begin, money_.data() + begin + rows, out);
    } else {
      std::fill(out, out + rows, 0.0);
    }
    return;
  }
  const ValueVector& values = cap.values[v - 1];
  if (values.size() == 1) {
    std::fill(out, out + rows, values[0]);
    return;
  }
  const double* src = values.data();
  const std::uint32_t* idx = index_.data() + begin;
  for (std::size_t i = 0; i < rows; ++i) out[i] = src[idx[i]];
}

void RegressionChoices::fill_block(const ChoiceRow& row, const Capture& cap, std::size_t begin, std::size_t rows,
                                   const double* centres, const double* scales) {
  // The estimate's arithmetic per path (estimate_rows), on the candidates.
  const std::size_t k = settings_.variables();
  double* z = block_z_.data();
  for (std::size_t v = 0; v < k; ++v) {
    double* zv = z + v * kBlock;
    const double scale = scales[v];
    if (!(scale > 0.0)) {
      std::fill(zv, zv + rows, 0.0);
      continue;
    }
    gather(row, cap, v, begin, rows, zv);
    standardise(zv, rows, centres[v], 1.0 / scale);
  }
  basis_.fill(z, rows, kBlock, block_a_.data());
}

void RegressionChoices::note_decision(std::size_t position, const std::uint8_t* decision) {
  std::vector<std::uint32_t>& first = first_taken_[track_slot_[position]];
  if (first.empty()) first.assign(width_, kNoRow);
  const auto row = static_cast<std::uint32_t>(position);
  std::uint32_t* f = first.data();
  // Settlement decides the rows last first, but the earliest is kept in any
  // order. Masks, not branches: the decisions vary from path to path.
  for (std::size_t p = 0; p < width_; ++p) {
    const std::uint32_t take = std::uint32_t{0} - static_cast<std::uint32_t>(decision[p] != 0);
    const std::uint32_t earliest = std::min(row, f[p]);
    f[p] = (earliest & take) | (f[p] & ~take);
  }
}

std::vector<std::size_t> RegressionChoices::first_taken_counts() const {
  std::vector<std::size_t> taken(rows_.size(), 0);
  for (const std::vector<std::uint32_t>& first : first_taken_) {
    for (const std::uint32_t r : first) {
      if (r != kNoRow) ++taken[r];
    }
  }
  return taken;
}

std::vector<double> RegressionChoices::exercise_probabilities() const {
  const std::vector<std::size_t> taken = first_taken_counts();
  std::vector<double> out(rows_.size(), 0.0);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    out[r] = width_ == 0 ? 0.0 : static_cast<double>(taken[r]) / static_cast<double>(width_);
  }
  return out;
}

}  // namespace morvik
