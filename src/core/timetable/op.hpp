// Operations of events: paying into a track, the holder's and the issuer's
// choice, and conditions named by text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

enum class OpKind : std::uint8_t { Plus, Max, Min, NoOp, Named };

struct Op {
  OpKind kind = OpKind::NoOp;
  std::string_view name;  // the stored text of a Named op; empty otherwise

  // "+", ">", "<", the stored text of Named, empty for NoOp.
  std::string_view text() const;
};

// The holder's or the issuer's choice (">" or "<").
inline bool is_choice(OpKind kind) { return kind == OpKind::Max || kind == OpKind::Min; }

// A null dictionary value gives NoOp; only the exact one-byte texts "+", ">"
// and "<" are Plus, Max and Min; any other text is Named.
OpKind decode_op(const std::optional<std::string_view>& value);

}  // namespace morvik
