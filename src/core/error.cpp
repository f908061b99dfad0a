#include "core/error.hpp"

#include "core/text.hpp"

namespace morvik {

Context::Context(std::string_view templ, std::initializer_list<std::string_view> args) {
  const auto slot = templ.rfind("{}");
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
  contexts_.push_back(std::move(context));
  return std::move(*this);
}

std::string Error::render() const {
  std::string text = root_;
  for (const auto& c : contexts_) text = c.around(text);
  return text;
}

OpError OpError::unknown_op(std::string op_text) { return OpError(Kind::UnknownOp, std::move(op_text)); }
OpError OpError::message(std::string text) { return OpError(Kind::Message, std::move(text)); }

std::string OpError::render() const {
  if (kind_ == Kind::UnknownOp) return fill("Unknown Op '{}'", {text_});
  return text_;
}

ModelError ModelError::build(std::string builder_text) {
  ModelError e(Kind::Build);
  e.text_ = std::move(builder_text);
  return e;
}

ModelError ModelError::rate_failed(std::string name, double t1, double t2, ModelError inner) {
  ModelError e(Kind::RateFailed);
  e.text_ = std::move(name);
  e.t1_ = t1;
  e.t2_ = t2;
  e.inner_ = std::make_shared<const ModelError>(std::move(inner));
  return e;
}

ModelError ModelError::value_failed(std::string name, double t, ModelError inner) {
  ModelError e(Kind::ValueFailed);
  e.text_ = std::move(name);
  e.t1_ = t;
  e.inner_ = std::make_shared<const ModelError>(std::move(inner));
  return e;
}

ModelError ModelError::out_of_range(double t) {
  ModelError e(Kind::OutOfRange);
  e.t1_ = t;
  return e;
}

ModelError ModelError::divide_by_zero() { return ModelError(Kind::DivideByZero); }

ModelError ModelError::asset_not_found(std::string name) {
  ModelError e(Kind::AssetNotFound);
  e.text_ = std::move(name);
  return e;
}

std::string ModelError::render() const {
  switch (kind_) {
    case Kind::Build:
      return fill("BuilderError {}", {text_});
    case Kind::RateFailed:
      // The second time is printed first.
      return fill("Error in '{}' rate from time {} to {}, caused by \n'{}'",
                  {text_, format_f64(t2_), format_f64(t1_), inner_->render()});
    case Kind::ValueFailed:
      return fill("Error in '{}' value at {}, caused by \n'{}'", {text_, format_f64(t1_), inner_->render()});
    case Kind::OutOfRange:
      return fill(
          "Error: Interpolation out of range at time {}.\n Perhaps the time range in forwards/discount data is too short.",
          {format_f64(t1_)});
    case Kind::DivideByZero:
      return "Error: Divide by zero";
    case Kind::AssetNotFound:
      return fill("Asset '{}' not found in snaps, expressions, or in dataset[ASSETS]", {text_});
  }
  return {};
}

LedgerError LedgerError::op_apply_failed(OpError op) { return LedgerError(Kind::OpApplyFailed, op.render()); }
LedgerError LedgerError::track_not_found(std::uint64_t track) {
  return LedgerError(Kind::TrackNotFound, std::to_string(track));
}
LedgerError LedgerError::not_implemented(std::string text) { return LedgerError(Kind::NotImplemented, std::move(text)); }
LedgerError LedgerError::length_mismatch(std::size_t left, std::size_t right) {
  return LedgerError(Kind::LengthMismatch,
                     fill("Value vectors of lengths {} and {} cannot be combined",
                          {std::to_string(left), std::to_string(right)}));
}

std::string LedgerError::render() const {
  switch (kind_) {
    case Kind::OpApplyFailed: return fill("Error in Op, caused by \n{}", {text_});
    case Kind::TrackNotFound: return fill("Track {} not found", {text_});
    case Kind::NotImplemented: return fill("Feature Not Implemented: `{}`", {text_});
    case Kind::LengthMismatch: return text_;
  }
  return {};
}

InputError InputError::python(std::string exception_text) {
  InputError e(Kind::Python);
  e.a_ = std::move(exception_text);
  return e;
}
InputError InputError::asset(ModelError inner) {
  InputError e(Kind::Asset);
  e.a_ = inner.render();
  return e;
}
InputError InputError::expression(std::string name, InputError inner) {
  InputError e(Kind::Expression);
  e.a_ = std::move(name);
  e.inner_ = std::make_shared<const InputError>(std::move(inner));
  return e;
}
InputError InputError::invalid_value(std::string value, std::string key) {
  InputError e(Kind::InvalidValue);
  e.a_ = std::move(value);
  e.b_ = std::move(key);
  return e;
}
InputError InputError::missing_key(std::string key) {
  InputError e(Kind::MissingKey);
  e.a_ = std::move(key);
  return e;
}
InputError InputError::wrong_type(std::string key, std::string conversion_text) {
  InputError e(Kind::WrongType);
  e.a_ = std::move(key);
  e.b_ = std::move(conversion_text);
  return e;
}
InputError InputError::message(std::string text) {
  InputError e(Kind::Message);
  e.a_ = std::move(text);
  return e;
}

std::string InputError::render() const {
  switch (kind_) {
    case Kind::Python: return a_;
    case Kind::Asset: return fill("Error while parsing Asset, caused by \n{}", {a_});
    case Kind::Expression: return fill("Error while parsing expression '{}', caused by \n{}", {a_, inner_->render()});
    case Kind::InvalidValue: return fill("Invalid value '{}' for key '{}'", {a_, b_});
    case Kind::MissingKey: return fill("Py Dictionary is missing key '{}'", {a_});
    case Kind::WrongType: return fill("Error in value of {}, likely incorrect type. caused by \n{}", {a_, b_});
    case Kind::Message: return a_;
  }
  return {};
}

std::string TimetableError::render() const { return fill("Error while parsing Timetable, caused by \n{}", {inner_}); }

CallError CallError::python(std::string exception_text) { return CallError(Kind::Python, std::move(exception_text), {}); }
CallError CallError::found_value(std::string text) { return CallError(Kind::FoundValue, std::move(text), {}); }
CallError CallError::method(std::string method_name, std::string exception_text) {
  return CallError(Kind::Method, std::move(method_name), std::move(exception_text));
}
CallError CallError::execution(std::string text) { return CallError(Kind::Execution, std::move(text), {}); }

std::string CallError::render() const {
  switch (kind_) {
    case Kind::Python: return a_;
    case Kind::FoundValue: return fill("Error in found value, likely incorrect type: {}", {a_});
    case Kind::Method: return fill("Error in Python method '{}', caused by \n{}", {a_, b_});
    case Kind::Execution: return fill("Error in Python execution:\n{}", {a_});
  }
  return {};
}

std::string EngineError::render() const {
  switch (kind_) {
    case Kind::ModelFailed:
    case Kind::LedgerFailed:
    case Kind::OpFailed:
    case Kind::Message:
      return a_;
    case Kind::PhraseFailed: return fill("Error in Phrase Evaluation, caused by \n{}", {a_});
    case Kind::AtEvent: return fill("Error at event:\n  {}, caused by \n{}", {a_, b_});
    case Kind::Unsupported: return fill("Feature Not Implemented: `{}`", {a_});
    case Kind::EventSpec: return fill("Error in Event Specs: {}", {a_});
    case Kind::ArrowFailed: return fill("Error Creating Arrow for '{}', caused by \n{}", {a_, b_});
  }
  return {};
}

std::string timetable_failure_text(const TimetableError& e) { return e.render(); }
std::string dataset_failure_text(const InputError& e) {
  return fill("Error while parsing Dataset, caused by\n{}", {e.render()});
}
std::string evaluation_failure_text(const EngineError& e) {
  return fill("Error during model evaluation, caused by\n{}", {e.render()});
}

}  // namespace morvik
