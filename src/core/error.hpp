// Error kinds as tagged values. Nothing in the core throws: every fallible
// operation returns Result<T, E>, and each layer wraps the error of the layer
// below in its own words, so the final text reads as a chain from the
// outermost layer to the root cause.
//
// A Python exception is captured by the adapter as its rendered text
// ("TypeName: message") at the moment it is caught; the core never holds a
// Python object.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace morvik {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] inline std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

// Errors from applying ops and reading the events table.
class [[nodiscard]] OpError {
 public:
  enum class Kind { UnknownOp, Message };
  static OpError unknown_op(std::string op_text);
  static OpError message(std::string text);
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  OpError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// Curve look-ups and model arithmetic.
class [[nodiscard]] ModelError {
 public:
  enum class Kind { Build, RateFailed, ValueFailed, OutOfRange, DivideByZero, AssetNotFound };
  static ModelError build(std::string builder_text);
  static ModelError rate_failed(std::string name, double t1, double t2, ModelError inner);
  static ModelError value_failed(std::string name, double t, ModelError inner);
  static ModelError out_of_range(double t);
  static ModelError divide_by_zero();
  static ModelError asset_not_found(std::string name);
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  ModelError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;  // builder text or name
  double t1_ = 0.0;
  double t2_ = 0.0;
  std::shared_ptr<const ModelError> inner_;
};

// Ledger operations.
class [[nodiscard]] LedgerError {
 public:
  enum class Kind { OpApplyFailed, TrackNotFound, NotImplemented, LengthMismatch };
  static LedgerError op_apply_failed(OpError op);
  static LedgerError track_not_found(std::uint64_t track);
  static LedgerError not_implemented(std::string text);
  // Two value vectors whose lengths differ and are both above 1.
  static LedgerError length_mismatch(std::size_t left, std::size_t right);
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  LedgerError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// Reading Python dictionaries: the dataset, the model blocks, the expressions.
class [[nodiscard]] InputError {
 public:
  enum class Kind { Python, Asset, Expression, InvalidValue, MissingKey, WrongType, Message };
  static InputError python(std::string exception_text);
  static InputError asset(ModelError inner);
  static InputError expression(std::string name, InputError inner);
  static InputError invalid_value(std::string value, std::string key);
  static InputError missing_key(std::string key);
  static InputError wrong_type(std::string key, std::string conversion_text);
  static InputError message(std::string text);
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  InputError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  std::shared_ptr<const InputError> inner_;
};

// Building the Timetable.
class [[nodiscard]] TimetableError {
 public:
  static TimetableError expressions(InputError e) { return TimetableError(e.render()); }
  static TimetableError events(OpError e) { return TimetableError(e.render()); }
  std::string render() const;

 private:
  explicit TimetableError(std::string inner) : inner_(std::move(inner)) {}
  std::string inner_;
};

// Calling Python from the engines. Never travels as itself: it is rendered to
// text where it arises and wrapped in an EngineError.
class [[nodiscard]] CallError {
 public:
  enum class Kind { Python, FoundValue, Method, Execution };
  static CallError python(std::string exception_text);
  static CallError found_value(std::string text);
  static CallError method(std::string method_name, std::string exception_text);
  static CallError execution(std::string text);
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  CallError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

// Everything that can fail while an engine runs, and statistics reporting.
class [[nodiscard]] EngineError {
 public:
  enum class Kind {
    ModelFailed, LedgerFailed, PhraseFailed, OpFailed, AtEvent,
    Unsupported, EventSpec, Message, ArrowFailed
  };
  static EngineError model_failed(const ModelError& e) { return EngineError(Kind::ModelFailed, e.render()); }
  static EngineError ledger_failed(const LedgerError& e) { return EngineError(Kind::LedgerFailed, e.render()); }
  static EngineError op_failed(const OpError& e) { return EngineError(Kind::OpFailed, e.render()); }
  static EngineError phrase_failed(std::string call_error_text) { return EngineError(Kind::PhraseFailed, std::move(call_error_text)); }
  static EngineError at_event(std::string event_text, std::string cause_text) {
    return EngineError(Kind::AtEvent, std::move(event_text), std::move(cause_text));
  }
  static EngineError unsupported(std::string text) { return EngineError(Kind::Unsupported, std::move(text)); }
  static EngineError event_spec(std::string text) { return EngineError(Kind::EventSpec, std::move(text)); }
  static EngineError message(std::string text) { return EngineError(Kind::Message, std::move(text)); }
  static EngineError arrow_failed(std::string stat_name, std::string arrow_text) {
    return EngineError(Kind::ArrowFailed, std::move(stat_name), std::move(arrow_text));
  }
  Kind kind() const { return kind_; }
  std::string render() const;

 private:
  EngineError(Kind k, std::string a, std::string b = {}) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

// The three outermost wrappers, applied only by the entry functions.
std::string timetable_failure_text(const TimetableError& e);
std::string dataset_failure_text(const InputError& e);
std::string evaluation_failure_text(const EngineError& e);

}  // namespace morvik
