// Python exceptions as text, and raising the module's errors.
#pragma once

#include "core/error.hpp"
#include "python/handle.hpp"

#include <string>
#include <string_view>

namespace morvik::py {

// Takes the pending exception (clearing it) and renders it as
// "TypeName: message"; ": <exception str() failed>" when str() fails.
std::string take_exception_text();
// Discards the pending exception, if any.
//
// Both keep an exception that is not an `Exception` (KeyboardInterrupt,
// SystemExit, GeneratorExit) for the current call instead (CallContext): it
// ends the call and is raised unchanged by the entry function.
void clear_exception();

// Takes the pending exception, normalised, with its traceback (null when none).
Ref fetch_exception();
// Makes `exc` the pending exception again (the inverse of fetch_exception).
void restore_exception(Ref exc);

// A text of more than 37 lines keeps its first 12 and last 24 lines around
// "[... {} lines of nested error chains cut ...]".
std::string capped_chain_text(std::string text);
// The text of the failed type check "'{}' object is not an instance of '{}'".
std::string not_instance_text(PyObject* obj, std::string_view expected);

// Sets a RuntimeError with the final text of an error chain; returns nullptr
// for `return raise_runtime(...)` in entry functions.
PyObject* raise_runtime(const std::string& text);
// The same for a whole chain; MemoryError for an allocation that failed.
PyObject* raise_error(const Error& e);

// Raises an argument error naming the parameter: "argument '{name}': {cause}".
// The pending exception's type is kept (TypeError for a wrong type).
PyObject* raise_argument_error(std::string_view function, std::string_view parameter);

// UTF-8 text of a str object; nothing (and a pending exception) otherwise.
bool utf8_of(PyObject* obj, std::string& out);

// The host's float conversion (a float is read directly, anything else goes
// through __float__ or __index__); false with the exception pending on failure.
bool float_of(PyObject* obj, double& out);

}  // namespace morvik::py

namespace morvik::py {
// The rendered TypeError of a failed conversion: "TypeError: '{}' object is
// not an instance of '{}'". Used wherever a conversion failure's text enters
// an error chain, so that every reader words it the same way.
std::string conversion_failure_text(PyObject* obj, std::string_view expected);
}  // namespace morvik::py
