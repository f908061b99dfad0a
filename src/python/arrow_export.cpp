/*
 * Wraps two owned columns as an Arrow struct batch, puts that batch in a one-shot stream inside a
 * PyCapsule, and lets pyarrow read it back as a RecordBatch. Ownership travels with the
 * structures: what a structure has allocated is reached through private_data and freed by its
 * release callback, and a null release marks it as moved or released. Python reaches the stream
 * through a small holder object whose __arrow_c_stream__ method returns the capsule.
 */
#include "python/arrow_export.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "python/arrow_c_abi.hpp"
#include "python/arrow_capsule.hpp"

namespace morvik::py {

namespace {

using arrow::ArrowArray;
using arrow::ArrowArrayStream;
using arrow::ArrowSchema;

// ---- schema: struct<index: uint64 not null, value: float64 not null> ----

struct SchemaPrivate {
  // The children and the pointers to them share one allocation, so the addresses in child_pointers
  // stay valid until release_schema deletes it.
  ArrowSchema children[2];
  ArrowSchema* child_pointers[2];
};

// Nothing to free: the child's strings are literals and its storage belongs to the parent.
void release_child_schema(ArrowSchema* s) { s->release = nullptr; }

void release_schema(ArrowSchema* s) {
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema* child : p->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete p;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out) {
  auto* p = new SchemaPrivate{};
  const char* formats[2] = {"L", "g"};
  const char* names[2] = {"index", "value"};
  for (int k = 0; k < 2; ++k) {
    // Flags of 0 leave out kFlagNullable, which declares both columns non-null; L and g are
    // Arrow's format codes for uint64 and float64.
    p->children[k] = ArrowSchema{formats[k], names[k], nullptr, 0, 0, nullptr, nullptr, release_child_schema, nullptr};
    p->child_pointers[k] = &p->children[k];
  }
  *out = ArrowSchema{"+s", "", nullptr, 0, 2, p->child_pointers, nullptr, release_schema, p};
}

// ---- array: each child owns its buffer, so a consumer may move a child out
// and release it on its own ----

struct ChildPrivate {
  void* data;
  const void* buffers[2];
};

void release_child_array(ArrowArray* a) {
  auto* p = static_cast<ChildPrivate*>(a->private_data);
  std::free(p->data);
  delete p;
  a->release = nullptr;
}

struct ParentPrivate {
  ArrowArray children[2];
  ArrowArray* child_pointers[2];
  const void* buffers[1] = {nullptr};
};

void release_array(ArrowArray* a) {
  auto* p = static_cast<ParentPrivate*>(a->private_data);
  for (ArrowArray* child : p->child_pointers) {
    // A child that the consumer has moved out has a null release here and frees its buffer through
    // the moved copy, so skipping it avoids a double free.
    if (child->release != nullptr) child->release(child);
  }
  delete p;
  a->release = nullptr;
}

// Takes over data, which release_child_array later passes to std::free. The null first buffer is
// the validity bitmap, which may be absent because null_count is 0.
ArrowArray child_array(void* data, std::int64_t length) {
  auto* p = new ChildPrivate{data, {nullptr, data}};
  return ArrowArray{length, 0, 0, 2, 0, p->buffers, nullptr, nullptr, release_child_array, p};
}

// The length comes from index alone, so value must hold at least as many elements.
ArrowArray make_batch(OwnedBuffer<std::uint64_t> index, OwnedBuffer<double> value) {
  const auto length = static_cast<std::int64_t>(index.size());
  auto* p = new ParentPrivate{};
  p->children[0] = child_array(index.release(), length);
  p->children[1] = child_array(value.release(), length);
  p->child_pointers[0] = &p->children[0];
  p->child_pointers[1] = &p->children[1];
  return ArrowArray{length, 0, 0, 1, 2, p->buffers, p->child_pointers, nullptr, release_array, p};
}

// ---- stream of exactly one batch ----

struct StreamPrivate {
  ArrowArray batch;  // release is null once handed out
};

int stream_get_schema(ArrowArrayStream*, ArrowSchema* out) {
  try {
    fill_schema(out);
  } catch (const std::bad_alloc&) {
    // An exception must not cross the C callback, so a failed allocation becomes an errno code.
    return ENOMEM;
  }
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  *out = p->batch;  // a moved batch, or a released one that marks the end
  // Without this, release_stream would release the batch a second time.
  p->batch.release = nullptr;
  return 0;
}

const char* stream_get_last_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* s) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  if (p->batch.release != nullptr) p->batch.release(&p->batch);
  delete p;
  s->release = nullptr;
}

// `__arrow_c_stream__(requested_schema=None)` of the holder: returns the
// capsule it is bound to.
PyObject* arrow_c_stream(PyObject* capsule, PyObject* const*, Py_ssize_t, PyObject*) {
  // Returns a new reference, since the caller receives ownership while the method object keeps its
  // own.
  return Ref::borrow(capsule).release();
}

PyMethodDef kArrowCStreamDef = {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
                                METH_FASTCALL | METH_KEYWORDS, "Exports the cashflow batch as an Arrow C stream."};

Ref stream_capsule(ArrowArray batch) {
  auto* stream = new ArrowArrayStream{stream_get_schema, stream_get_next, stream_get_last_error, release_stream,
                                      new StreamPrivate{batch}};
  Ref capsule = Ref::steal(PyCapsule_New(stream, arrow::kStreamCapsule, destroy_arrow_capsule<arrow::ArrowArrayStream>));
  if (!capsule) {
    // No capsule exists to run the destructor, so the stream and the batch inside it are freed by
    // hand.
    release_stream(stream);
    delete stream;
  }
  return capsule;
}

}  // namespace

Ref cashflow_record_batch(OwnedBuffer<std::uint64_t> index, OwnedBuffer<double> value) {
  Ref capsule = stream_capsule(make_batch(std::move(index), std::move(value)));
  if (!capsule) return {};
  // An object offering `__arrow_c_stream__`, for pyarrow's public import.
  Ref method = Ref::steal(PyCFunction_New(&kArrowCStreamDef, capsule.get()));
  if (!method) return {};
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return {};
  Ref namespace_type = Ref::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
  if (!namespace_type) return {};
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "__arrow_c_stream__", method.get()) < 0) return {};
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return {};
  Ref holder = Ref::steal(PyObject_Call(namespace_type.get(), empty.get(), kwargs.get()));
  if (!holder) return {};

  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return {};
  Ref reader_type = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_type) return {};
  Ref reader = Ref::steal(PyObject_CallMethod(reader_type.get(), "from_stream", "O", holder.get()));
  if (!reader) return {};
  // The single batch moves out to pyarrow here, so it outlives the reader and the capsule, whose
  // references are dropped on return.
  Ref batch = Ref::steal(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
  if (!batch) return {};
  return batch;
}

}  // namespace morvik::py
