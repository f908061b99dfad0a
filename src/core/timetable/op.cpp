/*
 * Maps stored op texts to kinds and back; decode_op compares exact bytes and reads a null as NoOp,
 * so an empty string becomes Named instead.
 */
#include "core/timetable/op.hpp"

namespace morvik {

std::string_view Op::text() const {
  switch (kind) {
    case OpKind::Plus: return "+";
    case OpKind::Max: return ">";
    case OpKind::Min: return "<";
    case OpKind::NoOp: return "";
    case OpKind::Named: return name;
  }
  return "";
}

OpKind decode_op(const std::optional<std::string_view>& value) {
  if (!value) return OpKind::NoOp;
  if (*value == "+") return OpKind::Plus;
  if (*value == ">") return OpKind::Max;
  if (*value == "<") return OpKind::Min;
  return OpKind::Named;
}

}  // namespace morvik
