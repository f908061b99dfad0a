// Regression choices: each Max/Min row decides by an estimate of what
// exercising is worth against continuing, conditional on what is known at
// the row's time, instead of by each path's own realised future.
//
// At a choice row the estimate is a least-squares fit, over the paths, of
// (alternative - continuation) / discount on a polynomial basis in the
// regressors: the row's own amount in the money of the row's time (when it
// depends on nothing later), then the listed named values. The holder (Max)
// exercises where the estimate is above 0, the issuer (Min) where it is
// below; the ledger then carries the realised alternative there and the
// realised continuation elsewhere, so the price is that of one feasible
// exercise rule: biased low when the rule is fitted on other paths.
//
// In-the-money fit: when the amount is known at the row and the realised
// continuation never has the chooser's sign against it (never negative for
// a holder, never positive for an issuer), a path whose amount is not
// better than 0 for the chooser can never gain from exercise. Those paths
// are left out of the fit and continue (the standard least-squares Monte
// Carlo choice); every other row fits on all paths.
//
// When both sides are known at the row's time (a payoff against cashflows
// of the same time), the path's own comparison is exact and is kept.
//
// Many candidates: the fit's error in the coefficients falls as one over
// the square root of the candidates, while its cost grows with them, so a
// row with more candidates than the fit_paths setting fits on every s-th
// path, s = ceil(candidates / fit_paths); the estimate still decides every
// path.
//
// Chunks: the fit's sums over the paths are taken over runs of consecutive
// paths (FitChunk) and added up in the runs' order, in two passes. The
// first counts the candidates and takes each variable's mean and spread,
// which centre and scale the basis (over every candidate, before any
// stride); the second folds each run's strided candidates into a
// triangular factor of its own, and the factors are stacked. So a fit is
// the same bits whichever threads take the runs, and a run over all paths
// cut into a blocked run's runs gives the blocked run's bits.
//
// Each row's fit is a vector of 1 + 2k + m numbers (k variables, m basis
// terms): the mode (1 in-the-money paths, 0 all paths, -1 no exercise at
// this row because fewer paths than basis terms were there to fit, 2 both
// sides known and compared path by path), the k
// centres and k scales of the variables, and the m coefficients. Rows can
// be handed back frozen so another set of paths is priced with them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/regression.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/timetable/op.hpp"
#include "core/value_vector.hpp"

namespace morvik {

inline constexpr std::uint64_t kMaxRegressionDegree = 8;
inline constexpr std::uint64_t kMaxRegressionTerms = 200;

struct RegressionSettings {
  std::uint64_t degree = 3;
  std::vector<std::string> regressors;
  bool all_paths = false;  // fit on every path even where the in-the-money rule applies
  // A row with more candidates than this fits on every s-th path, s the
  // smallest stride that leaves about this many. Without FIT_PATHS every
  // candidate (the package asks for a measured cap).
  std::uint64_t fit_paths = std::numeric_limits<std::uint64_t>::max();
  bool frozen = false;
  std::uint64_t frozen_rows = 0;
  std::vector<double> coefficients;  // frozen_rows x row_width(), row by row

  // The row's amount, then each regressor.
  std::uint64_t variables() const { return regressors.size() + 1; }
  std::uint64_t basis_size() const { return polynomial_basis_size(variables(), degree); }
  std::uint64_t row_width() const { return 1 + 2 * variables() + basis_size(); }
};

struct ChoiceRow {
  std::uint64_t event;
  std::uint64_t track;
  bool amount_known;        // the amount depends on nothing after the row's time
  bool continuation_known;  // nor does the track's value the amount is compared with
};

// Whether a row's fit may take the paths in the money alone: when the
// amount is known at the row (and the settings ask for no fit on all
// paths); it does unless the continuation has the chooser's sign against
// it on some path (the survey).
inline bool may_fit_in_the_money(const RegressionSettings& settings, const ChoiceRow& row) {
  return !settings.all_paths && row.amount_known;
}

// Runs of consecutive paths that a fit sums over apart and then adds up in
// order: a row's fit is the same bits whenever its paths are cut into the
// same runs, whichever blocks or threads hold them. `begin` is where the run
// lies among the paths at hand, `first` where among all paths of the fit
// (the stride of every s-th path counts over those).
struct FitChunk {
  std::size_t begin = 0, size = 0, first = 0;
};
// Runs of kFitChunkPaths from path 0 (the last one shorter).
inline constexpr std::size_t kFitChunkPaths = 2048;
std::vector<FitChunk> even_chunks(std::size_t width);

// What one pass over the paths tells before a fit; the passes of groups of
// the paths add up to the pass over all of them.
struct FitSurvey {
  bool against = false;          // the continuation has the chooser's sign against it on some path
  std::size_t finite = 0;        // paths with finite values
  std::size_t in_the_money = 0;  // of those, paths whose amount is better than 0 for the chooser
  void add(const FitSurvey& other) {
    against = against || other.against;
    finite += other.finite;
    in_the_money += other.in_the_money;
  }
};

// What one chunk's paths add to a row's fit: the first pass counts the
// candidates and their moments, for the set of candidates the row may fit
// on (in the money, and every finite path when the money is ruled out); the
// second folds the basis of its strided candidates into a triangular
// factor. Sized once, reused from row to row.
struct FitPart {
  // Moments of one variable over the candidates: their count, mean and sum
  // of squared deviations from the mean (which add up without cancelling).
  struct Moments {
    std::size_t count = 0;
    double mean = 0.0, m2 = 0.0;
    void add(const Moments& other);
  };
  std::vector<Moments> moments;  // 2 x variables: every finite path, then in the money (as measured)
  std::size_t candidates = 0;    // taken by the second pass
  QrAccumulator qr;
};

// The fit of a row whose paths are cut into chunks, on one thread, from the
// chunks' parts in chunk order: between the passes the mode, centres and
// scales, after them the coefficients. The same parts in the same order
// give the same bits, however the passes were shared out.
class ChunkedFit {
 public:
  explicit ChunkedFit(const RegressionSettings& settings);
  // The mode, centres and scales into `fit` (row_width() numbers); returns
  // the stride of the second pass, or 0 when the row takes none (the fit is
  // complete: no exercise, too few candidates).
  std::size_t plan(const ChoiceRow& row, const FitSurvey& survey, const std::vector<const FitPart*>& parts,
                   double* fit);
  // The coefficients into `fit` after the second pass.
  void finish(const std::vector<const FitPart*>& parts, double* fit);
  // Time of this thread in plan and finish.
  double seconds() const { return seconds_; }

 private:
  const RegressionSettings& settings_;
  QrAccumulator qr_;
  LeastSquaresWork work_;
  std::vector<FitPart::Moments> sums_;  // per variable
  double seconds_ = 0.0;
};

class RegressionChoices {
 public:
  // `chunks` cut the width into the runs of paths the fit sums apart (by
  // default even_chunks(width)).
  RegressionChoices(const RegressionSettings& settings, std::size_t width, std::vector<ChoiceRow> rows,
                    std::vector<FitChunk> chunks = {});

  const RegressionSettings& settings() const { return settings_; }
  const std::vector<ChoiceRow>& rows() const { return rows_; }
  // Position of the event among the choice rows, or rows().size().
  std::size_t position(std::uint64_t event) const;

  // Valuation pass: the running discount and the regressors' values at the
  // row's time (each of length 1 or width), kept until the row is decided.
  Result<void> capture(std::size_t position, ValueVector discount, std::vector<ValueVector> values);

  // Settlement: the exercise flags of the row (width bytes, valid until the
  // next call), from the alternative's and the continuation's realised
  // values (the continuation is null when the track has no value yet).
  const std::uint8_t* decide(std::size_t position, OpKind kind, const ValueVector& amount,
                             const ValueVector* continuation);

  // Paths valued apart (blocks), fitted together: the two passes of the fit
  // over this set's chunks (their parts), which the caller adds up over
  // every set in chunk order (ChunkedFit), and a fit made elsewhere handed
  // in (row_width() numbers), for decide() to use when the settings are
  // frozen.
  using Survey = FitSurvey;
  // Whether the row waits for a fit: a row with both sides known at its
  // time compares them path by path.
  bool needs_fit(std::size_t position) const;
  // The first pass: these paths surveyed (returned), and each chunk's
  // candidates counted with their moments, for the set of candidates the row
  // fits on as far as these paths tell (in the money where it may, unless
  // the survey rules it out).
  Survey measure(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation);
  // The same for every finite path, when the survey of all the fit's paths
  // rules the money out and these paths' did not (nothing when done).
  void measure_all_finite(std::size_t position, OpKind kind, const ValueVector& amount,
                          const ValueVector* continuation);
  // The second, with the mode, centres and scales of the row's fit in `fit`
  // (ChunkedFit::plan): each chunk's every `step`-th path (counted over all
  // paths) folded into its part's triangular factor.
  void fold(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation,
            const double* fit, std::size_t step);
  const std::vector<FitPart>& parts() const { return parts_; }
  void set_fit(std::size_t position, const double* row);

  // The same rows settled by each path's own comparison, on the same paths.
  Ledger& pathwise() { return pathwise_; }

  // rows() x settings().row_width(), row by row: the fits used.
  const std::vector<double>& coefficients() const { return coefficients_; }
  // Time of this thread spent fitting and deciding the rows (the
  // regression's own cost, for measurements).
  double seconds() const { return seconds_; }
  // Per row: the share of paths on which the row's choice is the first one
  // taken among the choice rows of its track.
  std::vector<double> exercise_probabilities() const;
  // Per row: the number of paths counted in its exercise probability.
  std::vector<std::size_t> first_taken_counts() const;

 private:
  const RegressionSettings& settings_;
  std::size_t width_;
  std::vector<ChoiceRow> rows_;
  PolynomialBasis basis_;
  Ledger pathwise_;

  struct Capture {
    ValueVector discount;
    std::vector<ValueVector> values;
  };
  std::vector<Capture> captures_;
  std::vector<double> coefficients_;
  std::vector<std::uint8_t> decision_;  // the last row decided, width bytes
  // Per track with choice rows: the number of the track (its index in
  // first_taken_ by position of its first row), and for each path the
  // earliest row decided so far that exercises there (kNoRow if none). The
  // exercise probabilities are counted from it, without every row's
  // decisions kept.
  static constexpr std::uint32_t kNoRow = UINT32_MAX;
  std::vector<std::size_t> track_slot_;                 // per row: its track's slot
  std::vector<std::vector<std::uint32_t>> first_taken_;  // per slot, filled on first use
  void note_decision(std::size_t position, const std::uint8_t* decision);
  double seconds_ = 0.0;

  const std::uint8_t* decide_row(std::size_t position, OpKind kind, const ValueVector& amount,
                                 const ValueVector* continuation);
  void fit_row(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation);
  // The passes of measure and fold, untimed; the first pass over one set
  // of candidates, its survey added to `survey`.
  Survey measure_paths(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation);
  void measure_chunks(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation,
                      bool in_the_money, Survey& survey);
  bool measured_all_finite_ = false;  // for the row last measured
  void fold_parts(std::size_t position, OpKind kind, const ValueVector& amount, const ValueVector* continuation,
                  const double* fit, std::size_t step);
  // Variable v of candidates begin .. begin + rows into out.
  void gather(const ChoiceRow& row, const Capture& cap, std::size_t v, std::size_t begin, std::size_t rows,
              double* out) const;
  // The standardised variables and the basis of candidates begin .. begin + rows.
  void fill_block(const ChoiceRow& row, const Capture& cap, std::size_t begin, std::size_t rows,
                  const double* centres, const double* scales);

  // Buffers for one row, sized once; the basis is built a block of
  // candidates at a time, small enough to stay in cache.
  static constexpr std::size_t kBlock = 256;  // a multiple of 4 (the lanes)
  std::vector<FitChunk> chunks_;
  std::vector<FitPart> parts_;           // per chunk
  std::vector<const FitPart*> ordered_;  // the parts in chunk order
  std::vector<double> shifts_;                 // per variable, for a chunk's first pass
  std::vector<const double*> regressor_rows_;  // per regressor, the same
  std::vector<double> sums_;                   // its sums, variables x 8
  ChunkedFit whole_;                  // the fit over these paths alone
  // Each chunk's candidates lie at the chunk's own place.
  std::vector<std::uint32_t> index_;  // the candidates' paths
  std::vector<double> money_;         // per candidate: the amount in the money of the row's time
  std::vector<double> target_;        // per candidate: (alternative - continuation) in the same money
  std::vector<double> block_z_;     // variables x kBlock
  std::vector<double> block_a_;     // basis x kBlock
  std::vector<double> inv_scales_;      // per variable
};

}  // namespace morvik
