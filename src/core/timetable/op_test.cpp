/*
 * Pins op decoding to exact bytes: "+ " with its trailing space and the empty text both become
 * Named, while a null value becomes NoOp.
 */
#include "core/timetable/op.hpp"

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("only the exact one-byte texts are Plus, Max and Min") {
  CHECK(decode_op("+") == OpKind::Plus);
  CHECK(decode_op(">") == OpKind::Max);
  CHECK(decode_op("<") == OpKind::Min);
  CHECK(decode_op(std::nullopt) == OpKind::NoOp);
  CHECK(decode_op("+ ") == OpKind::Named);
  CHECK(decode_op("") == OpKind::Named);
  CHECK(Op{OpKind::Named, "cond"}.text() == "cond");
  CHECK(Op{OpKind::NoOp, {}}.text() == "");
}

}  // namespace
}  // namespace morvik
