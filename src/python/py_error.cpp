#include "python/py_error.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "python/call_context.hpp"

namespace morvik::py {

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Ref t = Ref::steal(type);
  Ref trace = Ref::steal(tb);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  // PyErr_Restore takes over one reference to each of the three.
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(exc.get()));
  PyErr_Restore(type.release(), exc.release(), traceback.release());
#endif
}

namespace {

// An exception that is not an `Exception` (KeyboardInterrupt, SystemExit,
// GeneratorExit) ends the whole call: it is kept by the call, never rendered
// into a chain or cleared. True when `exc` was kept.
bool keep_if_ending(const Ref& exc) {
  if (!exc || PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) return false;
  CallContext* call = CallContext::current();
  if (call == nullptr) return false;
  call->end_with(exc);
  return true;
}

// Chains of nested calls (a phrase pricing another contract, itself with a
// phrase...) grow by a few lines per level. Longer texts keep their first and
// last lines (the outermost layers and the root cause) around one line
// saying how many were cut; a line cut by an inner call is counted again.
constexpr std::size_t kChainHead = 12;
constexpr std::size_t kChainTail = 24;
constexpr const char* kCutPrefix = "[... ";
constexpr const char* kCutSuffix = " lines of nested error chains cut ...]";

std::size_t cut_count(std::string_view line) {
  const std::string_view prefix(kCutPrefix), suffix(kCutSuffix);
  if (line.size() <= prefix.size() + suffix.size() || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - suffix.size()) != suffix) {
    return 0;
  }
  return std::strtoull(std::string(line.substr(prefix.size())).c_str(), nullptr, 10);
}

}  // namespace

std::string capped_chain_text(std::string text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\n') starts.push_back(k + 1);
  }
  const std::size_t lines = starts.size();
  if (lines <= kChainHead + kChainTail + 1) return text;
  const std::size_t first_cut = kChainHead, end_cut = lines - kChainTail;
  std::size_t cut = 0;
  for (std::size_t k = first_cut; k < end_cut; ++k) {
    const std::size_t end = starts[k + 1] - 1;  // the line without its break
    const std::size_t earlier = cut_count(std::string_view(text).substr(starts[k], end - starts[k]));
    cut += earlier != 0 ? earlier : 1;
  }
  std::string out = text.substr(0, starts[first_cut]);
  out += kCutPrefix + std::to_string(cut) + kCutSuffix + "\n";
  out += text.substr(starts[end_cut]);
  return out;
}

bool utf8_of(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, not_instance_text(obj, "str").c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool float_of(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

std::string take_exception_text() {
  Ref exc = fetch_exception();
  if (!exc) return "SystemError: error return without exception set";
  keep_if_ending(exc);
  std::string text;
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), "__qualname__"));
  if (!qualname || !utf8_of(qualname.get(), text)) {
    PyErr_Clear();
    text = Py_TYPE(exc.get())->tp_name;
  }
  text += ": ";
  Ref str = Ref::steal(PyObject_Str(exc.get()));
  std::string message;
  if (!str || !utf8_of(str.get(), message)) {
    PyErr_Clear();
    message = "<exception str() failed>";
  }
  return capped_chain_text(text + message);
}

void clear_exception() {
  if (!PyErr_Occurred()) return;
  Ref exc = fetch_exception();
  keep_if_ending(exc);
}

std::string not_instance_text(PyObject* obj, std::string_view expected) {
  return "'" + std::string(Py_TYPE(obj)->tp_name) + "' object is not an instance of '" + std::string(expected) + "'";
}

PyObject* raise_runtime(const std::string& text) {
  Ref s = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (s) PyErr_SetObject(PyExc_RuntimeError, s.get());
  return nullptr;
}

PyObject* raise_error(const Error& e) {
  if (e.code() == Error::Code::OutOfMemory) return PyErr_NoMemory();
  return raise_runtime(e.render());
}

PyObject* raise_argument_error(std::string_view function, std::string_view parameter) {
  Ref exc = fetch_exception();
  if (keep_if_ending(exc)) return nullptr;
  if (!exc) {
    PyErr_Format(PyExc_TypeError, "%.*s() argument '%.*s': invalid value", static_cast<int>(function.size()),
                 function.data(), static_cast<int>(parameter.size()), parameter.data());
    return nullptr;
  }
  Ref str = Ref::steal(PyObject_Str(exc.get()));
  std::string cause;
  if (!str || !utf8_of(str.get(), cause)) {
    PyErr_Clear();
    cause = "<exception str() failed>";
  }
  const std::string text =
      std::string(function) + "() argument '" + std::string(parameter) + "': " + cause;
  // Keep the exception's type and chain the original as the cause.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Ref args = Ref::steal(Py_BuildValue("(s#)", text.data(), static_cast<Py_ssize_t>(text.size())));
  Ref fresh = args ? Ref::steal(PyObject_Call(type, args.get(), nullptr)) : Ref();
  if (!fresh || !PyExceptionInstance_Check(fresh.get())) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s", text.c_str());
    return nullptr;
  }
  PyException_SetCause(fresh.get(), exc.release());
  restore_exception(std::move(fresh));
  return nullptr;
}

}  // namespace morvik::py

namespace morvik::py {
std::string conversion_failure_text(PyObject* obj, std::string_view expected) {
  return "TypeError: " + not_instance_text(obj, expected);
}
}  // namespace morvik::py
