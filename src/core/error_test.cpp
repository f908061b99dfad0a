/*
 * Exercises error chains end to end: three small functions pass a failure upwards through the
 * MORVIK_TRY macros, and the cases check the resulting chain and its text. The remaining cases
 * cover slot filling, codes under wrapping and the exact sentences. Texts are compared character
 * by character, so a changed space or line break in a template fails here.
 */
#include "core/error.hpp"

#include "doctest.h"

namespace morvik {
namespace {

Result<int> root(bool ok) {
  if (!ok) return fail(model_error::divide_by_zero());
  return 3;
}

Result<int> middle(bool ok) {
  // On failure the macro returns from middle with the rate context added; on success v is 3 and
  // the result 4.
  MORVIK_TRY_ASSIGN(const int v, root(ok), model_error::rate_failed("USD", 1.5, 2.0));
  return v + 1;
}

Result<void> outer(bool ok) {
  auto m = middle(ok);
  // A named Result is tested here and a temporary one below, without a wrapper, so both forms of
  // the macro are covered.
  MORVIK_TRY(m, engine_error::at_event("#0"));
  MORVIK_TRY(middle(true));
  return {};
}

TEST_CASE("a chain keeps its root and renders from the outermost context inwards") {
  CHECK(outer(true).has_value());
  const auto e = outer(false);
  REQUIRE_FALSE(e.has_value());
  CHECK(e.error().root() == "Error: Divide by zero");
  // The two links are the rate context from middle and the event context from outer; the root is
  // not counted.
  CHECK(e.error().depth() == 2);
  CHECK(e.error().render() ==
        "Error at event:\n  #0, caused by \nError in 'USD' rate from time 2 to 1.5, caused by \n'Error: Divide by zero'");
  CHECK(evaluation_failure_text(e.error()) == "Error during model evaluation, caused by\n" + e.error().render());
}

TEST_CASE("a context fills its other slots first and keeps the last for the cause") {
  const Context c("a {} b {} c {}!", {"1", "2"});
  CHECK(c.around("X") == "a 1 b 2 c X!");
  // Text that looks like a slot is not one once it has been filled in.
  CHECK(Context("{} then {}", {"{}"}).around("cause") == "{} then cause");
}

TEST_CASE("codes survive wrapping, so a caller can tell a length mismatch apart") {
  Error e = vector_error::length_mismatch(2, 3);
  CHECK(e.code() == Error::Code::LengthMismatch);
  // Calling the context on the error wraps it, just as MORVIK_TRY does with its second argument.
  e = ledger_error::op_apply_failed()(std::move(e));
  CHECK(e.code() == Error::Code::LengthMismatch);
  CHECK(e.render() == "Error in Op, caused by \nValue vectors of lengths 2 and 3 cannot be combined");
  CHECK(Error("x").code() == Error::Code::Failed);
}

TEST_CASE("the sentences of each layer read as before") {
  CHECK(op_error::unknown_op("~").render() == "Unknown Op '~'");
  CHECK(model_error::out_of_range(0.5).render() ==
        "Error: Interpolation out of range at time 0.5.\n Perhaps the time range in forwards/discount data is too short.");
  // A whole number is printed without decimals, so the time 2 reads "2".
  CHECK(model_error::value_failed("discount factor", 2)(Error("x")).render() ==
        "Error in 'discount factor' value at 2, caused by \n'x'");
  CHECK(input_error::wrong_type("N_X", "TypeError: t").render() ==
        "Error in value of N_X, likely incorrect type. caused by \nTypeError: t");
  CHECK(input_error::expression("p")(input_error::missing_key("fn")).render() ==
        "Error while parsing expression 'p', caused by \nPy Dictionary is missing key 'fn'");
  CHECK(call_error::method("advance", "ValueError: v").render() ==
        "Error in Python method 'advance', caused by \nValueError: v");
  CHECK(engine_error::unsupported("Batch").render() == "Feature Not Implemented: `Batch`");
  // The timetable sentence has a space before its line break and the dataset sentence has none.
  CHECK(timetable_failure_text(Error("x")) == "Error while parsing Timetable, caused by \nx");
  CHECK(dataset_failure_text(Error("x")) == "Error while parsing Dataset, caused by\nx");
}

}  // namespace
}  // namespace morvik
