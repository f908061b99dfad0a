// Monte Carlo on a native source, block by block: each block of paths is
// valued on its own (its own model over the block's paths, its own pricing
// state and ledger) on the source's thread pool, and the blocks' ledgers are
// joined in path order. A block's numbers depend only on its own stream, and
// the join is in block order, so the result is the same bits on any number
// of threads; each thread holds one block's buffers at a time.
#pragma once

#include "core/engine/driver.hpp"
#include "core/engine/mc_model.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/paths/block_source.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

// Whether the contract can be valued block by block: not when one of its
// expressions is a callable of the caller's, which runs on the calling
// thread only (the core's own formulas run on any).
bool values_in_blocks(const Timetable& timetable);

// The settled ledger over all of the source's paths. A failure is the first
// failing block's, in block order, whichever thread met it first; a stop
// asked on the calling thread (interrupt_requested) stops every block.
Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source);

// The whole width's chunks of the fits (RegressionChoices) as the blocks
// cut them: a run over all paths with these fits as a blocked run does, bit
// for bit.
std::vector<FitChunk> fit_chunks(const BlockSource& source);

// The same with regression choices (settings.regression; `rows` from
// choice_rows): each block's valuation pass and its settlement between
// choice rows run on the pool; each choice row that needs a fit is fitted
// once over every block's paths: each block takes the fit's passes over its
// own chunks on the pool, and the calling thread adds the chunks' parts up
// in path order (fit_chunks: the fit of one run over all paths, bit for
// bit); then every block decides its own paths by that fit. Frozen fits
// need no fitting: each block settles alone.
Result<Ledger> run_blocked_valuation(const McSettings& settings, const Timetable& timetable, BlockSource& source,
                                     std::vector<ChoiceRow> rows, ChoiceFits& fits);

}  // namespace morvik
