// Option bits of every model block.
#pragma once

#include <cstdint>

namespace morvik {

using Flags = std::uint32_t;

inline constexpr Flags kFlagPvVec = 1;      // report track 0's vector
inline constexpr Flags kFlagChoices = 2;    // record and report choices
inline constexpr Flags kFlagCashflow = 8;   // record and report cashflows
inline constexpr Flags kFlagLimit = 16;     // every valid bit set is below this

}  // namespace morvik
