/*
 * Turns the answers of two Python callbacks into path vectors for a pricing run that works without
 * the interpreter lock. The public methods hand converters to one of two shared templates, which
 * take the lock, make the call, sort the answer by type and pass it to the matching converter. The
 * owning variants copy the array, while the view variants may point straight into it and then keep
 * it alive in a member. An answer of an unusable type comes back as an empty optional, a failed
 * call as an error.
 */
#include "python/py_path_source.hpp"

#include "python/call_context.hpp"
#include "python/f64_arrays.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// Copies a 1-D float64 array straight out of its buffer, in any layout.
ValueVector copy_vector(PyObject* array) {
  const F64Axis axis = f64_vector(array);
  ValueVector out = ValueVector::uninitialized(axis.size);
  axis.copy_to(out.data());
  return out;
}

// A view of a 1-D float64 array: its own buffer when the layout allows
// (`keep` then holds the array), else a copy in `holder`.
VectorView view_of(Ref array, Ref& keep, ValueVector& holder) {
  const F64Axis axis = f64_vector(array.get());
  const bool in_place = axis.aligned && !axis.swapped && axis.stride == static_cast<std::ptrdiff_t>(sizeof(double));
  // Arrays of 0 or 1 elements take the copy path whatever their layout. That path leaves `keep` as
  // it was, so an array held from an earlier call stays held.
  if (in_place && axis.size > 1) {
    // Moving the reference does not move the array's data, so `axis.data` stays valid. The
    // assignment drops the array held before, which ends any view into it and needs the lock.
    keep = std::move(array);
    return VectorView{reinterpret_cast<const double*>(axis.data), axis.size};
  }
  holder = ValueVector::uninitialized(axis.size);
  axis.copy_to(holder.data());
  return VectorView::of(holder);
}

}  // namespace

PyPathSource::PyPathSource(PyObject* py_state) : py_state_(py_state) {}

template <typename Out, typename FromArray, typename FromNumber>
Result<std::optional<Out>> PyPathSource::advance_as(double y, FromArray from_array, FromNumber from_number) {
  // Declared first so that it is destroyed last: `arg` and `result` drop their references while
  // the lock is still held.
  CallContext::Reacquire python;
  if (!python.ready()) return fail(advance_.failure());
  Ref arg = Ref::steal(PyFloat_FromDouble(y));
  auto result = advance_(py_state_, {arg.get()});
  MORVIK_TRY(result);
  if (is_f64_array(result->get(), 1)) return std::optional<Out>(from_array(std::move(*result)));
  double x = 0.0;
  if (!float_of(result->get(), x)) {
    // Not a number: the model falls back on the discount curve.
    clear_exception();
    return std::optional<Out>();
  }
  return std::optional<Out>(from_number(x));
}

Result<std::optional<ValueVector>> PyPathSource::advance(double y) {
  return advance_as<ValueVector>(
      y, [](Ref array) { return copy_vector(array.get()); }, [](double x) { return ValueVector(x); });
}

template <typename Out, typename FromArray>
Result<std::optional<Out>> PyPathSource::value_as(std::string_view asset, FromArray from_array) {
  CallContext::Reacquire python;
  if (!python.ready()) return fail(get_value_.failure());
  Ref arg = Ref::steal(PyUnicode_FromStringAndSize(asset.data(), static_cast<Py_ssize_t>(asset.size())));
  auto result = get_value_(py_state_, {arg.get()});
  MORVIK_TRY(result);
  if (!is_f64_array(result->get(), 1)) return std::optional<Out>();
  return std::optional<Out>(from_array(std::move(*result)));
}

Result<std::optional<ValueVector>> PyPathSource::value(std::string_view asset) {
  return value_as<ValueVector>(asset, [](Ref array) { return copy_vector(array.get()); });
}

Result<std::optional<VectorView>> PyPathSource::advance_view(double y, ValueVector& holder) {
  return advance_as<VectorView>(
      y, [&](Ref array) { return view_of(std::move(array), step_array_, holder); },
      [&](double x) {
        // The view needs storage that outlives this lambda, so the number goes into the caller's
        // `holder` as a single element.
        holder = ValueVector(x);
        return VectorView::of(holder);
      });
}

Result<std::optional<VectorView>> PyPathSource::value_view(std::string_view asset, ValueVector& holder) {
  // `value_array_` is separate from `step_array_`, so asking for a value does not end the view of
  // the step's discount factor.
  return value_as<VectorView>(asset, [&](Ref array) { return view_of(std::move(array), value_array_, holder); });
}

}  // namespace morvik::py
