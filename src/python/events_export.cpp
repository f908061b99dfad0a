/*
 * Copies five column buffers and three word lists into an Arrow struct array and returns it to
 * Python as a pair of capsules, the schema and the array. All input is read and checked first,
 * including that each dictionary key falls inside its word list; only then are the copies moved
 * into private blocks and the Arrow structures pointed at them. Those blocks belong to the
 * structures' release callbacks, so the finished array no longer depends on the caller's buffers
 * or strings. The first column sets the row count and the others must match it.
 */
#include "python/events_export.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "python/arrow_c_abi.hpp"
#include "python/arrow_capsule.hpp"

namespace morvik::py {

namespace {

using arrow::ArrowArray;
using arrow::ArrowSchema;

constexpr std::size_t kColumns = 5;
// These tables run in parallel by column, in the same order as the first five arguments of
// events_capsules.
constexpr std::array<const char*, kColumns> kNames{"time", "track", "op", "quantity", "unit"};
// Arrow format codes: tsm: is a timestamp in milliseconds without a timezone, l is int64 and g is
// float64. For a dictionary column this is the type of the keys; the words' own type stands in the
// dictionary's schema.
constexpr std::array<const char*, kColumns> kFormats{"tsm:", "l", "l", "g", "l"};
// Which of the three word sequences is each column's dictionary (-1: none).
constexpr std::array<int, kColumns> kWords{-1, 0, 1, -1, 2};

// ---- schema: one allocation, its children and dictionaries released with it ----

struct SchemaPrivate {
  std::array<ArrowSchema, kColumns> children{};
  // Arrow wants an array of pointers to the children. These point into the array above, so the
  // block must stay at one address once filled.
  std::array<ArrowSchema*, kColumns> child_pointers{};
  std::array<ArrowSchema, kColumns> dictionaries{};
};

// Frees nothing, since the memory belongs to the parent's block. A null release is how Arrow marks
// a structure as released.
void release_inner_schema(ArrowSchema* s) { s->release = nullptr; }

void release_schema(ArrowSchema* s) {
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema& c : p->children) {
    // A null release means this child is already released, and it must not be called a second
    // time.
    if (c.release != nullptr) c.release(&c);
  }
  for (ArrowSchema& d : p->dictionaries) {
    if (d.release != nullptr) d.release(&d);
  }
  delete p;
  s->release = nullptr;
}

// The fields of the engine's events schema, nullable as pyarrow's are.
void fill_schema(ArrowSchema* out) {
  auto p = std::make_unique<SchemaPrivate>();
  for (std::size_t k = 0; k < kColumns; ++k) {
    ArrowSchema* dictionary = nullptr;
    if (kWords[k] >= 0) {
      p->dictionaries[k] =
          ArrowSchema{"u", "", nullptr, arrow::kFlagNullable, 0, nullptr, nullptr, release_inner_schema, nullptr};
      dictionary = &p->dictionaries[k];
    }
    p->children[k] = ArrowSchema{kFormats[k], kNames[k], nullptr, arrow::kFlagNullable, 0, nullptr, dictionary,
                                 release_inner_schema, nullptr};
    p->child_pointers[k] = &p->children[k];
  }
  // The pointer is read while p still owns the block; ownership then passes to private_data, from
  // which release_schema deletes it.
  ArrowSchema** children = p->child_pointers.data();
  *out = ArrowSchema{"+s", "", nullptr, 0, kColumns, children, nullptr, release_schema, p.release()};
}

// ---- array: each column owns its values and its dictionary, so that a
// consumer may move a column out and release it on its own ----

struct ColumnPrivate {
  std::vector<std::uint64_t> values;  // int64 or float64, bit for bit
  // Validity bitmap, then values. The bitmap stays null because the columns carry no nulls.
  std::array<const void*, 2> buffers{};
  std::vector<std::int32_t> offsets;
  std::string chars;
  std::array<const void*, 3> dictionary_buffers{};
  ArrowArray dictionary{};
};

void release_inner_array(ArrowArray* a) { a->release = nullptr; }

void release_column(ArrowArray* a) {
  auto* p = static_cast<ColumnPrivate*>(a->private_data);
  // The dictionary's buffers live inside this block, so it is released before the block is
  // deleted.
  if (p->dictionary.release != nullptr) p->dictionary.release(&p->dictionary);
  delete p;
  a->release = nullptr;
}

struct ParentPrivate {
  std::array<ArrowArray, kColumns> children{};
  std::array<ArrowArray*, kColumns> child_pointers{};
  // A struct array has a single buffer, its validity bitmap, and null there means no row is null.
  std::array<const void*, 1> buffers{nullptr};
};

void release_array(ArrowArray* a) {
  auto* p = static_cast<ParentPrivate*>(a->private_data);
  for (ArrowArray& c : p->children) {
    // A column the consumer has moved out has a null release here. It is skipped and keeps its own
    // block, which survives the deletion of the parent.
    if (c.release != nullptr) c.release(&c);
  }
  delete p;
  a->release = nullptr;
}

// ---- reading the arguments ----

struct Words {
  // Starts with 0, so n words give n + 1 offsets. The words USD and EUR give offsets 0, 3, 6 over
  // the characters USDEUR.
  std::vector<std::int32_t> offsets{0};
  std::string chars;
  std::int64_t count = 0;
};

bool read_words(PyObject* sequence, const char* what, Words& out) {
  Ref fast = Ref::steal(PySequence_Fast(sequence, "events_capsules: the words must be a sequence of str"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  out.offsets.reserve(static_cast<std::size_t>(n) + 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) {
      PyErr_Format(PyExc_TypeError, "events_capsules: each of %s must be a str, not %.100s", what,
                   Py_TYPE(items[i])->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    // The size is in UTF-8 bytes, which is what Arrow offsets count. Null comes with an exception
    // set, as for a str holding a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(items[i], &size);
    if (text == nullptr) return false;
    // Compared by subtraction so that no sum can overflow. The text so far never exceeds
    // INT32_MAX, so the difference cannot wrap and the cast to a 32-bit offset below is exact.
    if (static_cast<std::size_t>(size) > static_cast<std::size_t>(INT32_MAX) - out.chars.size()) {
      PyErr_Format(PyExc_OverflowError, "events_capsules: the words of %s pass 2 GiB", what);
      return false;
    }
    out.chars.append(text, static_cast<std::size_t>(size));
    out.offsets.push_back(static_cast<std::int32_t>(out.chars.size()));
  }
  out.count = n;
  return true;
}

// A one-dimensional contiguous buffer of 8-byte integers (or doubles),
// copied; `length` is set by the first column and checked for the others.
bool read_values(PyObject* obj, const char* name, bool floating, Py_ssize_t& length, std::vector<std::uint64_t>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
  // In the buffer protocol a missing format means unsigned bytes, which the test below refuses.
  std::string_view format = view.format == nullptr ? "B" : view.format;
  // A big-endian mark is not stripped, so such a format keeps two characters and is refused.
  if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) format.remove_prefix(1);
  const bool kind = format.size() == 1 && (floating ? format[0] == 'd' : (format[0] == 'q' || format[0] == 'l'));
  // The width of l depends on the platform and the prefix, so the item size decides whether it
  // really is 64-bit.
  const bool ok = kind && view.itemsize == 8 && view.ndim == 1;
  const Py_ssize_t n = view.len / 8;
  if (ok) {
    out.resize(static_cast<std::size_t>(n) + 1);  // (one more: never a null pointer for no rows)
    if (n > 0) std::memcpy(out.data(), view.buf, static_cast<std::size_t>(view.len));
  }
  // The values are copied and the verdict is taken by now; format may point into the view and must
  // not be read after this.
  PyBuffer_Release(&view);
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "events_capsules: %s must be a one-dimensional contiguous %s buffer", name,
                 floating ? "float64" : "int64");
    return false;
  }
  // Negative means no column has been read yet. Zero is a real length, so an empty first column
  // requires the others to be empty too.
  if (length < 0) {
    length = n;
  } else if (n != length) {
    PyErr_Format(PyExc_ValueError, "events_capsules: %s has %zd values where time has %zd", name, n, length);
    return false;
  }
  return true;
}

PyObject* make_capsules(PyObject* const* args) {
  std::array<std::vector<std::uint64_t>, kColumns> values;
  Py_ssize_t length = -1;
  for (std::size_t k = 0; k < kColumns; ++k) {
    // Column 3, quantity, is the only one read as float64.
    if (!read_values(args[k], kNames[k], k == 3, length, values[k])) return nullptr;
  }
  std::array<Words, 3> words;
  constexpr std::array<const char*, 3> kWhat{"tracks", "ops", "units"};
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!read_words(args[kColumns + w], kWhat[w], words[w])) return nullptr;
  }
  for (std::size_t k = 0; k < kColumns; ++k) {
    if (kWords[k] < 0) continue;
    // With an empty word list the count is 0, so any row at all is refused; with three words the
    // keys 0 to 2 pass.
    const auto count = static_cast<std::uint64_t>(words[static_cast<std::size_t>(kWords[k])].count);
    for (Py_ssize_t i = 0; i < length; ++i) {
      // (a negative key reads as a large unsigned one)
      if (values[k][static_cast<std::size_t>(i)] >= count) {
        PyErr_Format(PyExc_ValueError, "events_capsules: row %zd of %s is no key of its %llu words", i, kNames[k],
                     static_cast<unsigned long long>(count));
        return nullptr;
      }
    }
  }

  // Everything that may fail to allocate comes first, owned here; then
  // the structures are joined without a failure between.
  std::array<std::unique_ptr<ColumnPrivate>, kColumns> columns;
  for (std::size_t k = 0; k < kColumns; ++k) {
    auto& column = columns[k] = std::make_unique<ColumnPrivate>();
    column->values = std::move(values[k]);
    if (kWords[k] >= 0) {
      const Words& w = words[static_cast<std::size_t>(kWords[k])];
      column->offsets = w.offsets;
      column->chars = w.chars;
    }
  }
  auto schema = std::make_unique<ArrowSchema>();
  fill_schema(schema.get());
  auto array = std::make_unique<ArrowArray>();
  auto* parent = new ParentPrivate{};
  *array = ArrowArray{length, 0, 0, 1, kColumns, parent->buffers.data(), parent->child_pointers.data(), nullptr,
                      release_array, parent};
  for (std::size_t k = 0; k < kColumns; ++k) {
    // From here the child structure owns the block, and release_column deletes it.
    ColumnPrivate* column = columns[k].release();
    column->buffers = {nullptr, column->values.data()};
    ArrowArray* dictionary = nullptr;
    if (kWords[k] >= 0) {
      column->dictionary_buffers = {nullptr, column->offsets.data(), column->chars.data()};
      // The length is the number of words, not of rows. The three buffers are validity, offsets
      // and characters.
      column->dictionary = ArrowArray{words[static_cast<std::size_t>(kWords[k])].count, 0, 0, 3, 0,
                                      column->dictionary_buffers.data(), nullptr, nullptr, release_inner_array, nullptr};
      dictionary = &column->dictionary;
    }
    parent->children[k] =
        ArrowArray{length, 0, 0, 2, 0, column->buffers.data(), nullptr, dictionary, release_column, column};
    parent->child_pointers[k] = &parent->children[k];
  }

  Ref schema_capsule = Ref::steal(PyCapsule_New(schema.get(), arrow::kSchemaCapsule, destroy_arrow_capsule<arrow::ArrowSchema>));
  if (!schema_capsule) {
    // The release functions free only the private blocks; the two outer structures are still held
    // by their unique pointers.
    release_schema(schema.get());
    release_array(array.get());
    return nullptr;
  }
  schema.release();  // the capsule's now
  Ref array_capsule = Ref::steal(PyCapsule_New(array.get(), arrow::kArrayCapsule, destroy_arrow_capsule<arrow::ArrowArray>));
  if (!array_capsule) {
    release_array(array.get());
    return nullptr;
  }
  array.release();
  // The tuple takes its own references and the two local ones are dropped on return, so the
  // capsules live as long as the tuple or whoever takes them from it.
  return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

}  // namespace

PyObject* events_capsules(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 8) {
    PyErr_Format(PyExc_TypeError,
                 "events_capsules() takes 8 positional arguments (time, track, op, quantity, unit, tracks, ops, "
                 "units), %zd given",
                 nargs);
    return nullptr;
  }
  // A C++ exception must not cross into the interpreter, so a failed allocation becomes
  // MemoryError here.
  try {
    return make_capsules(args);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace morvik::py
