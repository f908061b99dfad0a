/*
 * Turns the caller's events object into Arrow C structures owned by one shared ImportedBatch, then
 * into the five typed columns from which the core builds a Timetable. import_events does the
 * Python side: it takes capsules from __arrow_c_array__ or has a pyarrow RecordBatch export
 * itself, then checks the top-level struct. Both timetable builders go on through event_columns,
 * which finds and checks each column before forming views into the batch's buffers. Those views
 * own nothing, so the batch travels with them as keepalive. Import failures are left as pending
 * Python exceptions, while column failures come back as Result errors.
 */
#include "python/events_import.hpp"

#include <array>
#include <cstring>

#include "core/text.hpp"
#include "python/arrow_c_abi.hpp"
#include "python/arrow_schema_view.hpp"
#include "python/expressions_reader.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

using arrow::ArrowArray;
using arrow::ArrowSchema;
using arrow::SchemaView;
using arrow::StorageType;

// Owns the moved-out C structures of one events batch. Releasing the parent
// releases every child, so the release callbacks run exactly once, here.
struct ImportedBatch {
  // Value-initialised, so both release pointers start null and the destructor skips a structure
  // that was never filled, as after a failed export.
  ArrowSchema schema{};
  ArrowArray array{};
  ImportedBatch() = default;
  ImportedBatch(const ImportedBatch&) = delete;
  ImportedBatch& operator=(const ImportedBatch&) = delete;
  ~ImportedBatch() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

namespace {

template <class T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_Format(PyExc_TypeError, "expected a PyCapsule named '%s', got '%s'", name, Py_TYPE(capsule)->tp_name);
    return nullptr;
  }
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (p == nullptr) return nullptr;
  // A null release marks a structure already consumed: importing the same pair twice stops here,
  // because move_from_capsules cleared the field the first time.
  if (p->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the '%s' capsule holds a released structure", name);
    return nullptr;
  }
  return p;
}

// Takes the structures out of the two capsules (the capsules' own
// destructors then find them released and do nothing).
std::shared_ptr<ImportedBatch> move_from_capsules(PyObject* pair) {
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a tuple of two capsules (schema, array)");
    return nullptr;
  }
  auto* schema = capsule_pointer<ArrowSchema>(PyTuple_GET_ITEM(pair, 0), arrow::kSchemaCapsule);
  if (schema == nullptr) return nullptr;
  auto* array = capsule_pointer<ArrowArray>(PyTuple_GET_ITEM(pair, 1), arrow::kArrayCapsule);
  if (array == nullptr) return nullptr;
  // Both capsules are checked and the owner is allocated before anything is moved, so a failure up
  // to here leaves each structure with its capsule.
  auto batch = std::make_shared<ImportedBatch>();
  batch->schema = *schema;
  schema->release = nullptr;
  batch->array = *array;
  array->release = nullptr;
  return batch;
}

// Older producers: a pyarrow RecordBatch exports itself into structures we
// allocate.
std::shared_ptr<ImportedBatch> export_record_batch(PyObject* batch_obj) {
  auto batch = std::make_shared<ImportedBatch>();
  // The addresses travel as Python ints and pyarrow writes through them, so the structures must
  // already sit in their final heap object.
  Ref array_ptr = Ref::steal(PyLong_FromVoidPtr(&batch->array));
  Ref schema_ptr = Ref::steal(PyLong_FromVoidPtr(&batch->schema));
  if (!array_ptr || !schema_ptr) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethod(batch_obj, "_export_to_c", "OO", array_ptr.get(), schema_ptr.get()));
  if (!done) return nullptr;
  // A RecordBatch exports as a struct array: the shape checks below apply.
  return batch;
}

// Clears the errors its own lookups raise, so that false leaves nothing pending and import_events
// can set its own TypeError.
bool is_pyarrow_record_batch(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  std::string text;
  if (!utf8_of(module.get(), text)) {
    PyErr_Clear();
    return false;
  }
  return text.rfind("pyarrow", 0) == 0 && std::strcmp(Py_TYPE(obj)->tp_name, "pyarrow.lib.RecordBatch") == 0 &&
         PyObject_HasAttrString(obj, "_export_to_c");
}

// A missing bitmap or a zero count means no nulls, and a positive count settles the matter; only a
// negative count, Arrow's mark for unknown, makes the bitmap be scanned. Bits go least significant
// first: i = 10 is bit 2 of byte 1.
bool top_level_has_nulls(const ArrowArray& a) {
  if (a.null_count == 0 || a.n_buffers < 1 || a.buffers == nullptr || a.buffers[0] == nullptr) return false;
  if (a.null_count > 0) return true;
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  for (std::int64_t i = a.offset; i < a.offset + a.length; ++i) {
    if (((bits[i >> 3] >> (i & 7)) & 1) == 0) return true;
  }
  return false;
}

// The top level must be a struct array without nulls whose children match
// the schema's fields.
bool check_struct(const ImportedBatch& b) {
  const SchemaView view = arrow::parse_schema(&b.schema);
  if (view.type != StorageType::Struct) {
    PyErr_Format(PyExc_TypeError, "expected a struct array (format '+s'), got format '%s'",
                 b.schema.format == nullptr ? "" : b.schema.format);
    return false;
  }
  // find_column uses one index for both the schema's and the array's children, so the two counts
  // must agree.
  if (b.array.n_children != b.schema.n_children || b.array.length < 0 || b.array.offset < 0 ||
      (b.array.n_children > 0 && (b.array.children == nullptr || b.schema.children == nullptr))) {
    PyErr_SetString(PyExc_ValueError, "the struct array does not match its schema");
    return false;
  }
  if (b.array.n_buffers != 1 || b.array.buffers == nullptr) {
    PyErr_SetString(PyExc_ValueError, "a struct array must carry exactly one buffer");
    return false;
  }
  // The columns are later read through their own bitmaps alone, so a row that is null only at this
  // level would pass as an ordinary event.
  if (top_level_has_nulls(b.array)) {
    PyErr_SetString(PyExc_ValueError, "the events struct array has nulls at the top level");
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<ImportedBatch> import_events(PyObject* events_rb) {
  std::shared_ptr<ImportedBatch> batch;
  Ref method = Ref::steal(PyObject_GetAttrString(events_rb, "__arrow_c_array__"));
  if (method) {
    Ref pair = Ref::steal(PyObject_CallNoArgs(method.get()));
    if (!pair) return nullptr;
    batch = move_from_capsules(pair.get());
  } else {
    // Only an absent attribute leads to the pyarrow fallback; any other exception from the lookup
    // stays pending for the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (!is_pyarrow_record_batch(events_rb)) {
      PyErr_Format(PyExc_TypeError,
                   "expected an object offering __arrow_c_array__ (a struct array) or a pyarrow RecordBatch, got '%s'",
                   Py_TYPE(events_rb)->tp_name);
      return nullptr;
    }
    batch = export_record_batch(events_rb);
  }
  if (!batch || !check_struct(*batch)) return nullptr;
  return batch;
}

namespace {

// event_columns picks its columns by position in this list, so the order must match the indices 0
// to 4 used there. The batch itself may hold them in any order.
constexpr std::array<const char*, 5> kColumnOrder{"time", "track", "op", "quantity", "unit"};

struct Column {
  SchemaView view;
  const ArrowArray* array = nullptr;
};

// The first child of that name wins and unknown children are ignored. The array pointer may be
// null here; check_column rejects that.
std::optional<Column> find_column(const ImportedBatch& b, std::string_view name) {
  for (std::int64_t i = 0; i < b.schema.n_children; ++i) {
    const ArrowSchema* child = b.schema.children[i];
    if (child != nullptr && child->name != nullptr && name == child->name) {
      return Column{arrow::parse_schema(child), b.array.children[i]};
    }
  }
  return std::nullopt;
}

// For a dictionary column the view's type is that of the keys; the type of the dictionary's values
// is looked at later, in decode_dictionary.
bool has_type(const Column& c, std::string_view name) {
  if (name == "time") return !c.view.is_dictionary && c.view.type == StorageType::Timestamp && c.view.unit == arrow::TimeUnit::Milli;
  if (name == "quantity") return !c.view.is_dictionary && c.view.type == StorageType::Float64;
  return c.view.is_dictionary && c.view.type == StorageType::Int64;
}

// Views the buffers without copying. Values and bitmap share one offset, so neither pointer is
// advanced: a child offset of 3 in a struct with offset 10 puts row 0 at element 13. check_column
// must have run first, as it rules out overflow in this sum.
template <class T>
PrimitiveColumn<T> primitive(const ArrowArray* a, std::int64_t parent_offset) {
  PrimitiveColumn<T> col;
  col.values = static_cast<const T*>(a->buffers[1]);
  col.validity = a->null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(a->buffers[0]);
  col.offset = a->offset + parent_offset;
  return col;
}

DictionaryValues decode_dictionary(const ArrowSchema* schema, const ArrowArray* dict) {
  DictionaryValues out;
  const SchemaView view = arrow::parse_schema(schema->dictionary);
  // Values other than plain UTF-8 are not an error here: the result goes back empty, without
  // is_utf8 being set.
  if (view.type != StorageType::Utf8 || view.is_dictionary) return out;
  out.is_utf8 = true;
  const auto* validity = dict->null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(dict->buffers[0]);
  const auto* offsets = static_cast<const std::int32_t*>(dict->buffers[1]);
  const auto* data = static_cast<const char*>(dict->buffers[2]);
  out.values.reserve(static_cast<std::size_t>(dict->length));
  for (std::int64_t k = 0; k < dict->length; ++k) {
    const std::int64_t j = dict->offset + k;
    // A null entry still takes a slot, so that later entries keep the positions the keys refer to.
    if (validity != nullptr && ((validity[j >> 3] >> (j & 7)) & 1) == 0) {
      out.values.emplace_back(std::nullopt);
    } else {
      // With offsets 0, 3, 5, entry 1 is the two bytes starting at position 3.
      out.values.emplace_back(std::string(data + offsets[j], static_cast<std::size_t>(offsets[j + 1] - offsets[j])));
    }
  }
  return out;
}

// The shape of every column we are about to read, checked before any
// element is touched. A failure is the producer's fault, so it is reported
// as a column error naming the column.
Result<void> check_column(const Column& c, std::string_view name, std::int64_t offset, std::int64_t length) {
  const Context malformed("Malformed Arrow column {}");
  if (c.array == nullptr) return fail(malformed(Error(std::string(name) + ": the array is missing")));
  std::int64_t start = 0;
  if (__builtin_add_overflow(c.array->offset, offset, &start)) {
    return fail(malformed(Error(std::string(name) + ": offset and length overflow")));
  }
  // The range checked is the struct's rows shifted by both offsets, the same elements that the
  // views will address.
  MORVIK_TRY(arrow::check_array(c.view, c.array, start, length, name), malformed);
  if (!c.view.is_dictionary) return {};
  const ArrowArray* dict = c.array->dictionary;
  if (dict == nullptr) return fail(malformed(Error(std::string(name) + ": the dictionary array is missing")));
  const SchemaView dview = arrow::parse_schema(c.view.schema->dictionary);
  MORVIK_TRY(arrow::check_array(dview, dict, dict->offset, dict->length, std::string(name) + " dictionary"), malformed);
  return {};
}

}  // namespace

namespace {

// The five columns found, checked and viewed; reads no Python object.
Result<EventColumns> event_columns(std::shared_ptr<ImportedBatch> batch) {
  const ImportedBatch& b = *batch;
  std::array<Column, 5> cols;
  for (std::size_t i = 0; i < kColumnOrder.size(); ++i) {
    const char* name = kColumnOrder[i];
    auto c = find_column(b, name);
    if (!c) return fail(Error(fill("Column '{}' not found", {name})));
    if (!has_type(*c, name)) return fail(Error(fill("Couldn't convert column '{}', likely incorrect type", {name})));
    MORVIK_TRY(check_column(*c, name, b.array.offset, b.array.length));
    cols[i] = *c;
  }
  const std::int64_t parent = b.array.offset;
  EventColumns ec;
  ec.length = static_cast<std::size_t>(b.array.length);
  ec.time = primitive<std::int64_t>(cols[0].array, parent);
  auto dictionary_column = [&](const Column& c) {
    return DictionaryColumn{primitive<std::int64_t>(c.array, parent),
                            decode_dictionary(c.view.schema, c.array->dictionary)};
  };
  ec.track = dictionary_column(cols[1]);
  ec.op = dictionary_column(cols[2]);
  ec.quantity = primitive<double>(cols[3].array, parent);
  ec.unit = dictionary_column(cols[4]);
  // Moving the pointer leaves the batch where it is on the heap, so the views formed above stay
  // valid for as long as keepalive holds it.
  ec.keepalive = std::move(batch);
  return ec;
}

}  // namespace

Result<Timetable> build_timetable(std::shared_ptr<ImportedBatch> batch, PyObject* expressions) {
  // Columns come first: a bad column is reported before the expressions are read, which can call
  // back into Python.
  auto columns = event_columns(std::move(batch));
  MORVIK_TRY(columns);
  auto maps = read_expressions(expressions);
  MORVIK_TRY(maps);
  return morvik::build_timetable(std::move(*columns), std::move(*maps));
}

Result<Timetable> build_plain_timetable(std::shared_ptr<ImportedBatch> batch) {
  auto columns = event_columns(std::move(batch));
  MORVIK_TRY(columns);
  return morvik::build_timetable(std::move(*columns), ExpressionMaps{});
}

}  // namespace morvik::py
