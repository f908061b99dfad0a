// Errors as values. Nothing in the core throws: every fallible operation
// returns Result<T> (a must-use std::expected<T, Error>), and each layer wraps the error
// of the layer below in its own words, so the final text reads as a chain
// from the outermost layer to the root cause.
//
// A Python exception is captured by the adapter as its rendered text
// ("TypeName: message") at the moment it is caught; the core never holds a
// Python object.
#pragma once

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

class Error;

// std::expected marked must-use: a caller that drops a Result drops an error,
// so the compiler says so (-Werror=unused-result on every target).
// Only the must-use mark is added: every constructor of std::expected is
// inherited, and the monadic members' std::expected converts back.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
  using base = std::expected<T, E>;

 public:
  using base::base;
  Result() = default;
  Result(const base& other) : base(other) {}
  Result(base&& other) : base(std::move(other)) {}
};

template <class E>
[[nodiscard]] inline std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

// An outer sentence with one slot for the text of what it wraps: the last
// "{}" of the template. The other "{}"s are filled from `args` in order.
class Context {
 public:
  explicit Context(std::string_view templ, std::initializer_list<std::string_view> args = {});
  std::string around(std::string_view inner) const;
  // A context is also a wrapper for MORVIK_TRY: applied to an error, it wraps it.
  Error operator()(Error e) const;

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
  enum class Code { Failed, OutOfMemory, LengthMismatch };

  explicit Error(std::string root, Code code = Code::Failed) : code_(code), root_(std::move(root)) {}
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

inline Error Context::operator()(Error e) const { return std::move(e).wrapped(*this); }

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
// Context, or any callable taking the error and returning one).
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

// The sentences each layer owns. A root starts a chain (an Error); a wrapper
// is a Context that MORVIK_TRY (or Error::wrapped) puts around the cause.

// Applying ops and reading the events table.
namespace op_error {
Error unknown_op(std::string_view op_text);
}  // namespace op_error

// Curve look-ups and model arithmetic.
namespace model_error {
Error build(std::string_view builder_text);
Error out_of_range(double t);
Error divide_by_zero();
Error asset_not_found(std::string_view name);
// The curve's log-value could not be read; the second time is printed first.
Context rate_failed(std::string_view name, double t1, double t2);
Context value_failed(std::string_view name, double t);
}  // namespace model_error

// Combining value vectors.
namespace vector_error {
// Two value vectors whose lengths differ and are both above 1 (Code::LengthMismatch).
Error length_mismatch(std::size_t left, std::size_t right);
}  // namespace vector_error

// Ledger operations.
namespace ledger_error {
Error track_not_found(std::uint64_t track);
Context op_apply_failed();
}  // namespace ledger_error

// Reading the caller's dictionaries: the dataset, the model blocks, the expressions.
namespace input_error {
Error invalid_value(std::string_view value, std::string_view key);
Error missing_key(std::string_view key);
// A value of the wrong type under `key`; `conversion_text` is the rendered
// exception of the failed conversion.
Error wrong_type(std::string_view key, std::string conversion_text);
Context asset();
Context expression(std::string_view name);
}  // namespace input_error

// Calling the caller's code from the engines.
namespace call_error {
Error execution(std::string_view text);
Error method(std::string_view method_name, std::string exception_text);
}  // namespace call_error

// Running an engine.
namespace engine_error {
Context at_event(std::string_view event_text);
Context phrase_failed();
Error unsupported(std::string_view text);
Error event_spec(std::string_view text);
}  // namespace engine_error

// The outermost sentences of an engine failure and of settings that do not
// fit the contract (the core API adds them).
Context evaluation_failure();
Context dataset_failure();

// The three outermost wrappers, applied only by the entry functions.
std::string timetable_failure_text(const Error& e);
std::string dataset_failure_text(const Error& e);
std::string evaluation_failure_text(const Error& e);

}  // namespace morvik
