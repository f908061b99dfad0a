/*
 * Builds the error texts and puts the chain together. A builder returning Error starts a chain
 * with a root text, and one returning Context supplies a sentence that wraps whatever went wrong
 * beneath it. Contexts are only collected on the way out; the full text is composed in render(),
 * which leaves the chain unchanged. The functions at the end return plain strings, so code, root
 * and depth can no longer be asked of their result.
 */
#include "core/error.hpp"

#include "core/text.hpp"

namespace morvik {

// The slot for the cause is found before any argument goes in, so a "{}" inside an argument is
// never taken for it. With "a {} b {} c {}!" and the arguments 1 and 2, before_ is "a 1 b 2 c "
// and after_ is "!".
Context::Context(std::string_view templ, std::initializer_list<std::string_view> args) {
  const auto slot = templ.rfind("{}");
  // Without a slot the whole template becomes before_, and around() puts the cause straight after
  // it.
  if (slot == std::string_view::npos) {
    before_ = fill(templ, args);
    return;
  }
  before_ = fill(templ.substr(0, slot), args);
  after_ = std::string(templ.substr(slot + 2));
}

std::string Context::around(std::string_view inner) const {
  std::string out;
  out.reserve(before_.size() + inner.size() + after_.size());
  out += before_;
  out += inner;
  out += after_;
  return out;
}

Error Error::wrapped(Context context) && {
  // Appending keeps the innermost context first, the order render() relies on; code_ and root_
  // stay as they were.
  contexts_.push_back(std::move(context));
  return std::move(*this);
}

std::string Error::render() const {
  std::string text = root_;
  // Each pass encloses the text so far, so the context added last ends up outermost.
  for (const auto& c : contexts_) text = c.around(text);
  return text;
}

namespace op_error {
Error unknown_op(std::string_view op_text) { return Error(fill("Unknown Op '{}'", {op_text})); }
}  // namespace op_error

namespace model_error {
Error build(std::string_view builder_text) { return Error(fill("BuilderError {}", {builder_text})); }
Error out_of_range(double t) {
  return Error(fill(
      "Error: Interpolation out of range at time {}.\n Perhaps the time range in forwards/discount data is too short.",
      {format_f64(t)}));
}
Error divide_by_zero() { return Error("Error: Divide by zero"); }
Error asset_not_found(std::string_view name) {
  return Error(fill("Asset '{}' not found in snaps, expressions, or in dataset[ASSETS]", {name}));
}
Context rate_failed(std::string_view name, double t1, double t2) {
  // The closing quote after the last slot becomes after_, so it lands behind the entire cause,
  // however many lines that has.
  return Context("Error in '{}' rate from time {} to {}, caused by \n'{}'", {name, format_f64(t2), format_f64(t1)});
}
Context value_failed(std::string_view name, double t) {
  return Context("Error in '{}' value at {}, caused by \n'{}'", {name, format_f64(t)});
}
}  // namespace model_error

namespace vector_error {
Error length_mismatch(std::size_t left, std::size_t right) {
  // The code lets a caller recognise this failure without reading its text, even after more
  // contexts are added.
  return Error(fill("Value vectors of lengths {} and {} cannot be combined", {std::to_string(left), std::to_string(right)}),
               Error::Code::LengthMismatch);
}
}  // namespace vector_error

namespace ledger_error {
Error track_not_found(std::uint64_t track) { return Error(fill("Track {} not found", {std::to_string(track)})); }
Context op_apply_failed() { return Context("Error in Op, caused by \n{}"); }
}  // namespace ledger_error

namespace input_error {
Error invalid_value(std::string_view value, std::string_view key) {
  return Error(fill("Invalid value '{}' for key '{}'", {value, key}));
}
Error missing_key(std::string_view key) { return Error(fill("Py Dictionary is missing key '{}'", {key})); }
Error wrong_type(std::string_view key, std::string conversion_text) {
  // The conversion text stays the root and the sentence about the key is a context, so root()
  // still gives the bare exception text.
  return Error(std::move(conversion_text)).wrapped(Context("Error in value of {}, likely incorrect type. caused by \n{}", {key}));
}
Context asset() { return Context("Error while parsing Asset, caused by \n{}"); }
Context expression(std::string_view name) { return Context("Error while parsing expression '{}', caused by \n{}", {name}); }
}  // namespace input_error

namespace call_error {
// Here the text is filled into the root itself, so depth() is 0, unlike method() below, which
// keeps the exception text apart.
Error execution(std::string_view text) { return Error(fill("Error in Python execution:\n{}", {text})); }
Error method(std::string_view method_name, std::string exception_text) {
  return Error(std::move(exception_text)).wrapped(Context("Error in Python method '{}', caused by \n{}", {method_name}));
}
}  // namespace call_error

namespace engine_error {
Context at_event(std::string_view event_text) { return Context("Error at event:\n  {}, caused by \n{}", {event_text}); }
Context phrase_failed() { return Context("Error in Phrase Evaluation, caused by \n{}"); }
Error unsupported(std::string_view text) { return Error(fill("Feature Not Implemented: `{}`", {text})); }
Error event_spec(std::string_view text) { return Error(fill("Error in Event Specs: {}", {text})); }
}  // namespace engine_error

std::string timetable_failure_text(const Error& e) {
  return Context("Error while parsing Timetable, caused by \n{}").around(e.render());
}
Context dataset_failure() { return Context("Error while parsing Dataset, caused by\n{}"); }
std::string dataset_failure_text(const Error& e) { return dataset_failure().around(e.render()); }
Context evaluation_failure() { return Context("Error during model evaluation, caused by\n{}"); }
std::string evaluation_failure_text(const Error& e) { return evaluation_failure().around(e.render()); }

}  // namespace morvik
