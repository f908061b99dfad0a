// Error kinds as tagged values. Nothing in the core throws: every fallible
// operation returns Result<T, E>, and each layer wraps the error of the layer
// below in its own words, so the final text reads as a chain from the
// outermost layer to the root cause.
//
// A Python exception is captured by the adapter as its rendered text
// ("TypeName: message") at the moment it is caught; the core never holds a
// Python object.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] inline std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

class Error;

// An outer sentence with one slot for the text of what it wraps: the last
// "{}" of the template. The other "{}"s are filled from `args` in order.
class Context {
 public:
  explicit Context(std::string_view templ, std::initializer_list<std::string_view> args = {});
  std::string around(std::string_view inner) const;
  // A context is also a wrapper for MORVIK_TRY: applied to an error, it wraps it.
  template <class E>
  Error operator()(E&& e) const;

 private:
  std::string before_;
  std::string after_;
};

// The one chained error. The root is the text of the failure where it arose;
// each layer on the way out adds a Context, so the chain keeps every link
// apart until render(), which reads from the outermost layer to the root.
class [[nodiscard]] Error {
 public:
  // What the caller may want to tell apart; almost everything is Failed.
  enum class Code { Failed, OutOfMemory };

  explicit Error(std::string root, Code code = Code::Failed) : code_(code), root_(std::move(root)) {}
  // The older tagged kinds enter the chain by their text, so the layers can
  // move over to this type one at a time.
  template <class E>
    requires requires(const E& e) {
      { e.render() } -> std::convertible_to<std::string>;
    }
  Error(const E& e) : Error(e.render()) {}

  [[nodiscard]] Error wrapped(Context context) &&;
  Code code() const { return code_; }
  const std::string& root() const { return root_; }
  // The number of contexts added above the root.
  std::size_t depth() const { return contexts_.size(); }
  std::string render() const;

 private:
  Code code_;
  std::string root_;
  std::vector<Context> contexts_;  // innermost first
};

template <class E>
Error Context::operator()(E&& e) const {
  return Error(std::forward<E>(e)).wrapped(*this);
}

namespace detail {
template <class E>
decltype(auto) wrap_error(E&& e) {
  return std::forward<E>(e);
}
template <class E, class Wrap>
decltype(auto) wrap_error(E&& e, Wrap&& wrap) {
  return std::invoke(std::forward<Wrap>(wrap), std::forward<E>(e));
}
}  // namespace detail

}  // namespace morvik

// Propagate-and-wrap in one line. `expr` is a Result (a temporary or a named
// one, which is left with its error moved out); on failure the enclosing
// function returns its error, passed first through the optional wrapper (a
// Context, or any callable taking the error: a factory of an older kind).
//   MORVIK_TRY(ledger.apply(op));
//   MORVIK_TRY(df, Context("Error in Op, caused by \n{}"));
#define MORVIK_TRY(expr, ...)                                                                  \
  do {                                                                                         \
    if (auto&& morvik_try_result_ = (expr); !morvik_try_result_)                               \
      return ::morvik::fail(                                                                   \
          ::morvik::detail::wrap_error(std::move(morvik_try_result_.error()) __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

// The same, binding the value on success: MORVIK_TRY_ASSIGN(auto n, read_u64(d, "N"));
#define MORVIK_TRY_CONCAT_(a, b) a##b
#define MORVIK_TRY_NAME_(line) MORVIK_TRY_CONCAT_(morvik_try_value_, line)
#define MORVIK_TRY_ASSIGN(lhs, expr, ...) MORVIK_TRY_ASSIGN_(MORVIK_TRY_NAME_(__LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define MORVIK_TRY_ASSIGN_(tmp, lhs, expr, ...)                                                \
  auto tmp = (expr);                                                                           \
  if (!tmp) return ::morvik::fail(::morvik::detail::wrap_error(std::move(tmp.error()) __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = std::move(*tmp)

namespace morvik {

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
