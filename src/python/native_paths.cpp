/*
 * Puts the core's path simulators behind a Python type, with two factory functions that parse
 * Python arguments into a spec, build a `BlockSource` and wrap it in an object. The object starts
 * without draws: a reset builds one `Draws` per block and hands them to the source, after which
 * `advance` moves the paths and the getters copy values out. The `State` behind the object owns
 * the source, the draws and whatever the draws read. Calls that run or reconfigure the source
 * first take the state's `busy` flag through `NativeUse`, because `advance` and `get_value`
 * release the GIL while the core works.
 */
#include "python/native_paths.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/memory_limit.hpp"
#include "core/paths/gbm_paths.hpp"
#include "core/paths/hull_white_paths.hpp"
#include "core/paths/normals.hpp"
#include "core/paths/pcg64.hpp"
#include "core/paths/seed_sequence.hpp"
#include "core/paths/prepared_draws.hpp"
#include "python/float_sequence.hpp"
#include "python/numpy_api.hpp"
#include "python/numpy_bridge.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// NumPy's published layout of the struct behind a bit generator's
// "BitGenerator" capsule (numpy/random/bitgen.h); only next_uint64 is read.
struct BitGen {
  // Passed back unchanged as the argument of the function pointers. The order of the members has
  // to stay as it is, since the struct is laid over memory that NumPy filled in.
  void* state;
  std::uint64_t (*next_uint64)(void*);
  std::uint32_t (*next_uint32)(void*);
  double (*next_double)(void*);
  std::uint64_t (*next_raw)(void*);
};

// A bit generator's 64-bit outputs, read through its function.
class BitGeneratorDraws final : public BitsDraws {
 public:
  BitGeneratorDraws(BitGen* gen, NormalMethod method) : BitsDraws(method), gen_(gen) {}

 protected:
  void fill_bits(std::span<std::uint64_t> out) override {
    // One call per element, in order, so filling n values moves the generator on by exactly n
    // outputs. This steps the Python object's own generator, which the caller will find advanced
    // afterwards.
    auto next = gen_->next_uint64;
    void* state = gen_->state;
    for (std::uint64_t& x : out) x = next(state);
  }

 private:
  BitGen* gen_;
};

// The `normals` setting of a reset: "box-muller" (the default: one uniform
// per normal) or "ziggurat"; false with an exception set for another name.
bool normal_method_of(const char* name, NormalMethod& out) {
  // A null name means the keyword was left out. On an unknown name `out` is left unset, so callers
  // must not read it after a false return.
  const std::string_view text = name == nullptr ? "box-muller" : name;
  if (text == "box-muller") out = NormalMethod::box_muller;
  else if (text == "ziggurat") out = NormalMethod::ziggurat;
  else return PyErr_Format(PyExc_ValueError, "normals must be 'box-muller' or 'ziggurat', not '%s'", name), false;
  return true;
}

// A 128-bit unsigned Python int, or false with an exception set.
bool u128_of(PyObject* value, Pcg64::u128& out) {
  Ref mask = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
  Ref shift = Ref::steal(PyLong_FromLong(64));
  if (!mask || !shift) return false;
  // Splits the int into two 64-bit halves with Python arithmetic: 2^64 + 5 gives low 5 and high 1,
  // rejoined as (1 << 64) | 5. The mask keeps the low half in range whatever the input.
  Ref low = Ref::steal(PyNumber_And(value, mask.get()));
  Ref high_part = Ref::steal(PyNumber_Rshift(value, shift.get()));
  if (!low || !high_part) return false;
  const unsigned long long lo = PyLong_AsUnsignedLongLong(low.get());
  if (PyErr_Occurred()) return false;
  // This is where the range is enforced. A value of 2^128 or more leaves a high part over 64 bits,
  // and a negative one stays negative after the shift; both make the conversion raise
  // OverflowError.
  const unsigned long long hi = PyLong_AsUnsignedLongLong(high_part.get());
  if (PyErr_Occurred()) return false;
  out = (Pcg64::u128{hi} << 64) | lo;
  return true;
}

// NumPy's own PCG64 (not a subclass, whose steps may differ) is stepped
// inline from its published state, {"state": {"state": s, "inc": i}}; any
// other bit generator through its capsule. Either way the outputs are the
// generator's own.
std::unique_ptr<Draws> draws_of(PyObject* stream, NormalMethod method) {
  // The exact type name is compared, so a subclass, which has its own name, takes the capsule path
  // below. The inline generator works on a copy of the state, so the Python object is not advanced
  // by it, unlike one read through its capsule.
  if (std::string_view(Py_TYPE(stream)->tp_name) == "numpy.random._pcg64.PCG64") {
    Ref state = Ref::steal(PyObject_GetAttrString(stream, "state"));
    if (!state) return nullptr;
    // `PyDict_GetItemString` returns borrowed references, valid here because `state` holds the
    // outer dict until the function returns. If the dicts lack the expected shape the code falls
    // through to the capsule instead of raising.
    PyObject* inner = PyDict_Check(state.get()) ? PyDict_GetItemString(state.get(), "state") : nullptr;
    PyObject* s = inner != nullptr && PyDict_Check(inner) ? PyDict_GetItemString(inner, "state") : nullptr;
    PyObject* inc = inner != nullptr && PyDict_Check(inner) ? PyDict_GetItemString(inner, "inc") : nullptr;
    Pcg64::u128 s128 = 0, inc128 = 0;
    if (s != nullptr && inc != nullptr && PyLong_Check(s) && PyLong_Check(inc)) {
      if (!u128_of(s, s128) || !u128_of(inc, inc128)) return nullptr;
      return std::make_unique<Pcg64Draws>(Pcg64(s128, inc128), method);
    }
  }
  Ref capsule = Ref::steal(PyObject_GetAttrString(stream, "capsule"));
  if (!capsule) return nullptr;
  // The capsule name must match exactly or `PyCapsule_GetPointer` raises and returns null. The
  // pointer leads into the bit generator's memory and takes no reference, so whoever keeps the
  // draws must also keep the generator; `reset` does so through `State::streams`.
  auto* gen = static_cast<BitGen*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
  if (gen == nullptr) return nullptr;
  return std::make_unique<BitGeneratorDraws>(gen, method);
}

// Prepared normals past this many values are refused (16 GiB).
constexpr std::size_t kMaxPrepared = std::size_t{1} << 31;

// What a Python object owns on the C++ side. `source` and `hull_white` are set once by `wrap`,
// while `draws`, `prepared` and `streams` are replaced together by `restart_with`, since the draws
// may point into either of the other two.
struct State {
  std::unique_ptr<BlockSource> source;
  // Not owning: it aliases `source` and stays null for other kinds of path, which is how the
  // Hull-White members recognise an object they cannot serve.
  HullWhitePaths* hull_white = nullptr;  // the same source, when it is one
  std::vector<std::unique_ptr<Draws>> draws;
  // `PreparedDraws` hold pointers into this buffer, so it must not be resized or reassigned while
  // they are in use.
  std::vector<double> prepared;  // the prepared normals' own copy
  Ref streams;                   // the bit generators the draws read
  // Taken and released by `NativeUse`. It is atomic because on free-threaded builds two threads
  // can reach it at the same moment.
  std::atomic<bool> busy{false};
};

// The Python object itself. `state` is a raw pointer because the memory comes from Python's
// allocator, which runs no C++ constructors or destructors: `wrap` creates the state and `dealloc`
// deletes it.
struct NativePathsObject {
  PyObject_HEAD
  State* state;
  PyObject* stats;  // dict
};

// Null until `add_native_paths` creates the type, then shared by the whole process. The type
// checks below treat null as "no such object can exist yet".
PyTypeObject* g_type = nullptr;

// Does no type check: `self` must already be known to be a `NativePaths`, either because Python
// dispatched a method on it or because the caller tested it.
State& state_of(PyObject* self) { return *reinterpret_cast<NativePathsObject*>(self)->state; }

// Turns a core error into a ValueError. The null result lets callers write `return
// raise_value(...)`, and the message is copied into a Python string before the temporary is
// destroyed.
PyObject* raise_value(const Error& e) {
  PyErr_SetString(PyExc_ValueError, e.render().c_str());
  return nullptr;
}

// A curve given as (kind, times, values), built by the engine's own rule.
std::optional<AssetCurve> curve_of(PyObject* triple) {
  // `kind` points into the Python string and is borrowed, so it is good only while `triple` is
  // alive. An empty optional means that a Python exception has been set.
  const char* kind = nullptr;
  PyObject *times_obj = nullptr, *values_obj = nullptr;
  if (!PyArg_ParseTuple(triple, "sOO:curve", &kind, &times_obj, &values_obj)) return std::nullopt;
  std::vector<double> times, values;
  if (!doubles_of(times_obj, "curve times must be a sequence", times) ||
      !doubles_of(values_obj, "curve values must be a sequence", values)) {
    return std::nullopt;
  }
  auto curve = AssetCurve::from_points(kind, false, std::move(times), std::move(values));
  if (!curve) return raise_value(curve.error()), std::nullopt;
  return std::move(*curve);
}

// Takes ownership of `source`; `hull_white` must be null or point to that same object. The stats
// dict is made first, so that a failure there leaves no half-built object to undo.
PyObject* wrap(std::unique_ptr<BlockSource> source, HullWhitePaths* hull_white) {
  Ref stats = Ref::steal(PyDict_New());
  if (!stats) return nullptr;
  auto* obj = PyObject_GC_New(NativePathsObject, g_type);
  if (obj == nullptr) return nullptr;
  obj->state = new State;
  obj->state->source = std::move(source);
  obj->state->hull_white = hull_white;
  obj->stats = stats.release();
  // Tracking comes last, because from here on a collection may call `traverse`, which reads
  // `stats`.
  PyObject_GC_Track(obj);
  return reinterpret_cast<PyObject*>(obj);
}

// gbm_paths(names, forwards, discount, vol_times, vols, correlation, paths, antithetic, threads)
PyObject* gbm_paths(PyObject*, PyObject* args) {
  // All of these are borrowed from `args`, which outlives the call.
  PyObject *names_obj, *forwards_obj, *discount_obj, *vol_times_obj, *vols_obj, *corr_obj;
  unsigned long long paths = 0;
  int antithetic = 0;
  Py_ssize_t threads = 1;
  if (!PyArg_ParseTuple(args, "OOOOOOKpn:gbm_paths", &names_obj, &forwards_obj, &discount_obj, &vol_times_obj,
                        &vols_obj, &corr_obj, &paths, &antithetic, &threads)) {
    return nullptr;
  }
  GbmSpec spec;
  Ref names = Ref::steal(PySequence_Fast(names_obj, "names must be a sequence"));
  Ref forwards = Ref::steal(PySequence_Fast(forwards_obj, "forwards must be a sequence"));
  if (!names || !forwards) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
    std::string name;
    if (!utf8_of(PySequence_Fast_GET_ITEM(names.get(), i), name)) return nullptr;
    spec.names.push_back(std::move(name));
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(forwards.get()); ++i) {
    auto curve = curve_of(PySequence_Fast_GET_ITEM(forwards.get(), i));
    if (!curve) return nullptr;
    spec.forwards.push_back(std::move(*curve));
  }
  auto discount = curve_of(discount_obj);
  if (!discount) return nullptr;
  spec.discount.push_back(std::move(*discount));
  if (!doubles_of(vol_times_obj, "vol_times must be a sequence", spec.vol_times) ||
      !doubles_of(vols_obj, "vols must be a sequence", spec.vols) ||
      !doubles_of(corr_obj, "correlation must be a sequence", spec.correlation)) {
    return nullptr;
  }
  // Each path holds every asset's state and value; refused up front when
  // the machine cannot hold them.
  if (auto fits = check_width_fits("paths", paths, 2 * sizeof(double) * std::max<std::size_t>(spec.names.size(), 1));
      !fits) {
    PyErr_SetString(PyExc_MemoryError, fits.error().render().c_str());
    return nullptr;
  }
  // The spec is moved into the core, so nothing may read it after this line. Up to here the shapes
  // of the vols and correlation have not been compared with the number of names; a refusal by
  // `make` comes out as ValueError.
  auto made = GbmPaths::make(std::move(spec), paths, antithetic != 0, static_cast<std::size_t>(threads));
  if (!made) return raise_value(made.error());
  return wrap(std::move(*made), nullptr);
}

// hull_white_paths(discount, mean_reversion, vol, factor_name, bonds, paths, antithetic, threads)
PyObject* hull_white_paths(PyObject*, PyObject* args) {
  PyObject *discount_obj, *factor_obj, *bonds_obj;
  double kappa = 0.0, sigma = 0.0;
  unsigned long long paths = 0;
  int antithetic = 0;
  Py_ssize_t threads = 1;
  if (!PyArg_ParseTuple(args, "OddOOKpn:hull_white_paths", &discount_obj, &kappa, &sigma, &factor_obj, &bonds_obj,
                        &paths, &antithetic, &threads)) {
    return nullptr;
  }
  HullWhiteSpec spec;
  spec.model = models::HullWhite(kappa, sigma);
  auto discount = curve_of(discount_obj);
  if (!discount) return nullptr;
  spec.discount.push_back(std::move(*discount));
  // None leaves `factor_name` unset, so the spec carries no name for the factor.
  if (factor_obj != Py_None) {
    std::string name;
    if (!utf8_of(factor_obj, name)) return nullptr;
    spec.factor_name = std::move(name);
  }
  Ref bonds = Ref::steal(PySequence_Fast(bonds_obj, "bonds must be a sequence of (name, maturity)"));
  if (!bonds) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(bonds.get()); ++i) {
    PyObject* name_obj = nullptr;
    double maturity = 0.0;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(bonds.get(), i), "Od:bond", &name_obj, &maturity)) return nullptr;
    std::string name;
    if (!utf8_of(name_obj, name)) return nullptr;
    spec.bonds.emplace_back(std::move(name), maturity);
  }
  // The factor, the step's discount and the last bond asked on every path,
  // with room for one more path-long buffer of the run.
  if (auto fits = check_width_fits("paths", paths, 4 * sizeof(double)); !fits) {
    PyErr_SetString(PyExc_MemoryError, fits.error().render().c_str());
    return nullptr;
  }
  auto made = HullWhitePaths::make(std::move(spec), paths, antithetic != 0, static_cast<std::size_t>(threads));
  if (!made) return raise_value(made.error());
  // The typed pointer is taken before the move, since `wrap` sees the source only as a
  // `BlockSource`. Moving the `unique_ptr` does not move the object, so `hw` stays valid.
  HullWhitePaths* hw = made->get();
  return wrap(std::move(*made), hw);
}

// Frees the object in an order that matters. It is untracked first, so that the collector cannot
// visit it half torn down, and its type is read before the memory is freed. The last decref
// returns the reference that an instance of a heap type holds on its type.
void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<NativePathsObject*>(self);
  delete obj->state;  // the draws before the bit generators they read (the Ref goes with the state)
  Py_CLEAR(obj->stats);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// Reports what the collector needs to find cycles: the stats dict, which can hold arbitrary Python
// objects and so lead back to this one, and the type, which instances of heap types must visit.
int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* obj = reinterpret_cast<NativePathsObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(obj->stats);
  return 0;
}

// Breaks a cycle by dropping the dict. The C++ state is left for `dealloc`.
int clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<NativePathsObject*>(self)->stats);
  return 0;
}

// A copy of a view: one float for a single value, else a float64 array.
PyObject* answer(VectorView v) {
  // The size alone decides, so a simulation of a single path also gives a float here, even where
  // the value is one per path. `array_copy` below returns an array whatever the size.
  if (v.size == 1) return PyFloat_FromDouble(v.data[0]);
  return float64_array(ValueVector::copy_of(v.data, v.size)).release();
}

// Copies because a view points at memory that later steps may overwrite, while the Python caller
// can keep the array as long as it likes.
PyObject* array_copy(VectorView v) { return float64_array(ValueVector::copy_of(v.data, v.size)).release(); }

// Back at the pricing time on `draws`, one per block (on the `grid` of
// prepared normals when given); the state keeps what the draws read: the
// bit generators, or the prepared normals (a vector's buffer stays where it
// is when the vector moves).
PyObject* restart_with(State& st, std::vector<std::unique_ptr<Draws>> draws, std::vector<double> grid, Ref streams,
                       std::vector<double> prepared) {
  std::vector<Draws*> borrowed;
  for (auto& d : draws) borrowed.push_back(d.get());
  // The source gets plain pointers, so the owners have to be stored in the state for as long as it
  // draws. Nothing in the state is replaced until `restart` has succeeded, so the old draws are
  // not destroyed before the source has been given the new ones.
  if (auto ok = st.source->restart(borrowed, std::move(grid)); !ok) return raise_value(ok.error());
  st.draws = std::move(draws);
  st.streams = std::move(streams);
  st.prepared = std::move(prepared);
  Py_RETURN_NONE;
}

// reset(streams, *, normals="box-muller"): one bit generator per block.
PyObject* reset(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"streams", "normals", nullptr};
  PyObject* streams_obj = nullptr;
  const char* normals = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$s:reset", const_cast<char**>(keywords), &streams_obj,
                                   &normals)) {
    return nullptr;
  }
  NormalMethod method;
  if (!normal_method_of(normals, method)) return nullptr;
  // Taken before the source is touched, because another thread may be inside `advance` with the
  // GIL released. The guard's destructor gives the flag back on each return below, errors
  // included.
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  State& st = state_of(self);
  // A tuple fixes the set of generators: had the caller's own list been kept, changing it later
  // could free a generator that the draws still read.
  Ref streams = Ref::steal(PySequence_Tuple(streams_obj));
  if (!streams) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(streams.get());
  std::vector<std::unique_ptr<Draws>> draws;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto d = draws_of(PyTuple_GET_ITEM(streams.get(), i), method);
    if (!d) return nullptr;
    draws.push_back(std::move(d));
  }
  // The empty grid and the empty prepared vector also release the buffer of an earlier
  // `reset_prepared`.
  return restart_with(st, std::move(draws), {}, std::move(streams), {});
}

// reset_seeded(words, pool_size, *, normals="box-muller"): block b draws
// from the PCG64 NumPy would seed from SeedSequence words `words` followed by
// b (the entropy's words, padded to the pool, then the spawn key's), made
// here without a Python object per block.
PyObject* reset_seeded(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"words", "pool_size", "normals", nullptr};
  PyObject* words_obj;
  Py_ssize_t pool_size;
  const char* normals = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|$s:reset_seeded", const_cast<char**>(keywords), &words_obj,
                                   &pool_size, &normals)) {
    return nullptr;
  }
  NormalMethod method;
  if (!normal_method_of(normals, method)) return nullptr;
  if (pool_size < 4) return PyErr_Format(PyExc_ValueError, "pool_size must be at least 4, not %zd", pool_size);
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  State& st = state_of(self);
  Ref fast = Ref::steal(PySequence_Fast(words_obj, "words must be a sequence of 32-bit words"));
  if (!fast) return nullptr;
  std::vector<std::uint32_t> words;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    // Negative values raise here. Where `unsigned long` has 64 bits a larger word would still
    // convert, so the next check is what keeps the cast to 32 bits from dropping high bits.
    const unsigned long w = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (PyErr_Occurred()) return nullptr;
    if (w > 0xffffffffUL) return PyErr_Format(PyExc_ValueError, "seed words are 32-bit, not %lu", w);
    words.push_back(static_cast<std::uint32_t>(w));
  }
  const std::size_t blocks = st.source->block_count();
  std::vector<std::unique_ptr<Draws>> draws;
  // Adds one slot at the end that the loop overwrites with the block number, so the given words
  // are not copied for each block. With words [7, 0, 0, 0], block 2 is seeded from [7, 0, 0, 0,
  // 2].
  words.push_back(0);
  for (std::size_t b = 0; b < blocks; ++b) {
    words.back() = static_cast<std::uint32_t>(b);  // blocks are far fewer than 2^32
    const auto pool = seed_pool(words, static_cast<std::size_t>(pool_size));
    draws.push_back(std::make_unique<Pcg64Draws>(pcg64_from_pool(pool), method));
  }
  // The empty `Ref` lets go of any bit generators from an earlier reset: these draws carry their
  // own state and read no Python object.
  return restart_with(st, std::move(draws), {}, Ref(), {});
}

// reset_prepared(times, normals): the normals of every grid interval, an
// (intervals, factors, paths) float64 array.
PyObject* reset_prepared(PyObject* self, PyObject* args) {
  PyObject *times_obj, *normals_obj;
  if (!PyArg_ParseTuple(args, "OO:reset_prepared", &times_obj, &normals_obj)) return nullptr;
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  State& st = state_of(self);
  BlockSource& src = *st.source;
  std::vector<double> times;
  if (!doubles_of(times_obj, "times must be a sequence", times)) return nullptr;
  // Asks for exactly three dimensions, C order and float64; an input that differs in layout or in
  // a safely castable type is converted to a new array. `PyArray_FromAny` takes over the reference
  // to the descriptor, so it is not released here.
  Ref array = Ref::steal(PyArray_FromAny(normals_obj, PyArray_DescrFromType(NPY_FLOAT64), 3, 3,
                                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  if (!array) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  const npy_intp* dims = PyArray_DIMS(a);
  const auto intervals = static_cast<std::size_t>(dims[0]);
  // The shape is compared before anything is copied, because the draws below index the buffer by
  // the source's own factor and path counts.
  if (intervals != times.size() || static_cast<std::size_t>(dims[1]) != src.factors() ||
      static_cast<std::size_t>(dims[2]) != src.paths()) {
    PyErr_Format(PyExc_ValueError, "the prepared normals must have shape (%zu times, %zu factors, %zu paths)",
                 times.size(), src.factors(), src.paths());
    return nullptr;
  }
  const std::size_t count = intervals * src.factors() * src.paths();
  // The limit is on the total count: 100 times x 2 factors x 10 million paths is 2.0e9 and passes,
  // while 11 million paths make 2.2e9, past 2^31 = 2147483648, and are refused.
  if (count > kMaxPrepared) {
    PyErr_Format(PyExc_ValueError,
                 "%zu prepared normals (%zu times x %zu factors x %zu paths) are more than the %zu a run takes: "
                 "price fewer paths in each of more batches",
                 count, intervals, src.factors(), src.paths(), kMaxPrepared);
    return nullptr;
  }
  // Copied so that later writes to the caller's array cannot change the run. In C order the normal
  // of interval i, factor f and path p is at (i * factors + f) * paths + p: for shape (2, 3, 4),
  // element (1, 2, 3) is at 23, the last of 24.
  std::vector<double> prepared(static_cast<const double*>(PyArray_DATA(a)),
                               static_cast<const double*>(PyArray_DATA(a)) + count);
  std::vector<std::unique_ptr<Draws>> draws;
  // The blocks share the one buffer, and each is given its first path and its size to find its own
  // part of every row.
  for (std::size_t b = 0; b < src.block_count(); ++b) {
    draws.push_back(std::make_unique<PreparedDraws>(prepared.data(), intervals, src.factors(), src.paths(),
                                                    src.block_first(b), src.block_size(b)));
  }
  return restart_with(st, std::move(draws), std::move(times), Ref(), std::move(prepared));
}

PyObject* advance(PyObject* self, PyObject* arg) {
  const double y = PyFloat_AsDouble(arg);
  // -1.0 is also a legal float, so it counts as a failure only when an exception is set as well.
  if (y == -1.0 && PyErr_Occurred()) return nullptr;
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  // `holder` and `step` are declared out here because `Py_BEGIN_ALLOW_THREADS` opens a scope of
  // its own, and both must live until `answer` has copied the view.
  ValueVector holder;
  Result<std::optional<VectorView>> step = std::optional<VectorView>();
  Py_BEGIN_ALLOW_THREADS
  step = state_of(self).source->advance_view(y, holder);
  Py_END_ALLOW_THREADS
  if (!step) return raise_value(step.error());
  return answer(**step);
}

PyObject* get_value(PyObject* self, PyObject* arg) {
  // The name is copied out of the Python string first, so the core reads no Python memory while
  // the GIL is released.
  std::string name;
  if (!utf8_of(arg, name)) return nullptr;
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  ValueVector holder;
  Result<std::optional<VectorView>> value = std::optional<VectorView>();
  Py_BEGIN_ALLOW_THREADS
  value = state_of(self).source->value_view(name, holder);
  Py_END_ALLOW_THREADS
  if (!value) return raise_value(value.error());
  // An empty optional is not an error: it means the paths do not simulate this name, and the
  // caller gets None.
  if (!*value) Py_RETURN_NONE;
  return array_copy(**value);
}

PyObject* bond_price(PyObject* self, PyObject* arg) {
  const double maturity = PyFloat_AsDouble(arg);
  if (maturity == -1.0 && PyErr_Occurred()) return nullptr;
  State& st = state_of(self);
  // Needs no busy flag, since `hull_white` does not change after construction. The price itself is
  // computed under the flag and with the GIL held.
  if (st.hull_white == nullptr) return PyErr_Format(PyExc_TypeError, "only Hull-White paths price bonds");
  NativeUse use(self);
  if (!use.ok()) return nullptr;
  auto price = st.hull_white->bond(maturity);
  if (!price) return raise_value(price.error());
  return array_copy(*price);
}

// Works on the Python dict alone and leaves the source untouched, so it takes no busy flag and can
// be called while a step is running.
PyObject* set_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "set_stat takes a key and a value");
  if (PyDict_SetItem(reinterpret_cast<NativePathsObject*>(self)->stats, args[0], args[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Hands out the live dict, not a copy: what the caller changes in it is seen here too.
PyObject* get_stats(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<NativePathsObject*>(self)->stats);
}

int set_stats(PyObject* self, PyObject* value, void*) {
  // Python passes null when the attribute is deleted, and that is refused like any other value
  // that is not a dict.
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "stats must be a dict");
    return -1;
  }
  // Stores the caller's dict itself. `Py_SETREF` puts the new one in place before releasing the
  // old, so code run by that release does not find a dead pointer.
  Py_SETREF(reinterpret_cast<NativePathsObject*>(self)->stats, Py_NewRef(value));
  return 0;
}

PyObject* get_paths(PyObject* self, void*) { return PyLong_FromSize_t(state_of(self).source->paths()); }
PyObject* get_blocks(PyObject* self, void*) { return PyLong_FromSize_t(state_of(self).source->block_count()); }
PyObject* get_time(PyObject* self, void*) { return PyFloat_FromDouble(state_of(self).source->time()); }
PyObject* get_threads(PyObject* self, void*) { return PyLong_FromSize_t(state_of(self).source->threads()); }

int set_threads(PyObject* self, PyObject* value, void*) {
  // Deleting the attribute gives -1 with no exception set, as does a real -1; both pass the next
  // line and are refused by the range check.
  const Py_ssize_t n = value == nullptr ? -1 : PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be a positive integer");
    return -1;
  }
  NativeUse use(self);
  if (!use.ok()) return -1;
  state_of(self).source->set_threads(static_cast<std::size_t>(n));
  return 0;
}

PyObject* get_unsimulated(PyObject* self, void*) {
  const auto& names = state_of(self).source->unsimulated();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (s == nullptr) return nullptr;
    // `PyList_SET_ITEM` takes over the reference to `s`. If a later string fails, the list is
    // released with its remaining slots still null, which a list allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* get_factor(PyObject* self, void*) {
  State& st = state_of(self);
  if (st.hull_white == nullptr) return PyErr_Format(PyExc_AttributeError, "only Hull-White paths have a factor");
  return array_copy(st.hull_white->factor());
}

// Every entry point of the type and its factories: an allocation the
// machine cannot satisfy (paths past the memory left, or a limit on the
// process) comes out as MemoryError, any other internal fault as
// SystemError, never as an exception through the interpreter.
template <auto F>
struct Contained;

// Deduces the result and argument types from the function pointer, so `call` has the very
// signature of `F` and fits the same table slot. When `F` throws, its guards and references are
// released by unwinding before the Python error is set.
template <class R, class... A, R (*F)(A...)>
struct Contained<F> {
  static R call(A... args) {
    try {
      // `std::bad_alloc` has to be caught first, as it derives from `std::exception` and would
      // otherwise be reported as SystemError.
      return F(args...);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError,
                      "the native paths could not allocate the memory they need: lower paths or the number of assets");
    } catch (const std::exception& e) {
      PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    }
    // The failure value follows the C API: null from functions that return an object, -1 from the
    // setters, which return int.
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return -1;
    }
  }
};

// The flags must match each function's real signature, because the casts through `void (*)()` stop
// the compiler from checking it. Python keeps pointers into this table, so it has to have static
// lifetime.
PyMethodDef kMethods[] = {
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Contained<reset>::call)),
     METH_VARARGS | METH_KEYWORDS,
     "reset(streams, *, normals='box-muller')\n--\n\nBack at the pricing time, block b drawing from streams[b] "
     "(a NumPy bit generator; `blocks` of them). normals='ziggurat' makes the normals by the ziggurat (faster; "
     "a varying count of outputs per normal) instead of Box-Muller (one output each)."},
    {"reset_seeded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Contained<reset_seeded>::call)),
     METH_VARARGS | METH_KEYWORDS,
     "reset_seeded(words, pool_size, *, normals='box-muller')\n--\n\nBack at the pricing time, block b drawing "
     "from the PCG64 that numpy.random.PCG64(SeedSequence) seeds from the seed words `words` followed by b; "
     "normals as in reset."},
    {"reset_prepared", Contained<reset_prepared>::call, METH_VARARGS,
     "reset_prepared(times, normals)\n--\n\nBack at the pricing time, drawing the prepared normals of each interval "
     "of the grid `times` in turn (an (intervals, factors, paths) float64 array)."},
    {"advance", Contained<advance>::call, METH_O,
     "advance(year_fraction)\n--\n\nMoves every path; the step's discount factor (a float "
     "for all paths, or a float64 array of one per path)."},
    {"get_value", Contained<get_value>::call, METH_O,
     "get_value(name)\n--\n\nA copy of the name's values on every path, or None for a name not simulated."},
    {"bond_price", Contained<bond_price>::call, METH_O,
     "bond_price(maturity)\n--\n\nHull-White paths: P(t, maturity) on every path at the current time t."},
    {"set_stat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Contained<set_stat>::call)),
     METH_FASTCALL,
     "set_stat(key, value)\n--\n\nKeeps a statistic in `stats`."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the attribute read-only. The entries go through `Contained` like the
// methods, since reading or setting them can allocate.
PyGetSetDef kGetSet[] = {
    {"stats", Contained<get_stats>::call, Contained<set_stats>::call, "The statistics reported so far (a dict).",
     nullptr},
    {"paths", Contained<get_paths>::call, nullptr, "The number of paths.", nullptr},
    {"blocks", Contained<get_blocks>::call, nullptr, "Blocks of paths, each drawing from its own stream.", nullptr},
    {"time", Contained<get_time>::call, nullptr, "The current time (years from the pricing time).", nullptr},
    {"threads", Contained<get_threads>::call, Contained<set_threads>::call, "Threads the blocks run on.", nullptr},
    {"unsimulated", Contained<get_unsimulated>::call, nullptr,
     "Names asked since the reset that the paths do not simulate.", nullptr},
    {"factor", Contained<get_factor>::call, nullptr, "Hull-White paths: a copy of the factor x on every path.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The lifecycle slots are listed without `Contained`: they are not called as ordinary methods and
// have no Python result to report an error through.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Paths simulated in the engine's core (made by gbm_paths or hull_white_paths).")},
    {0, nullptr},
};

// Instantiation from Python is disabled because `wrap` is what creates the `State`; an object made
// any other way would have none for `state_of` to return. The GC flag goes with the traverse and
// clear slots and with `PyObject_GC_New`.
PyType_Spec kSpec = {"_morvik.NativePaths", sizeof(NativePathsObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

// Kept apart from the type's methods because these become functions of the module, added one by
// one in `add_native_paths`.
PyMethodDef kFactories[] = {
    {"gbm_paths", Contained<gbm_paths>::call, METH_VARARGS,
     "gbm_paths(names, forwards, discount, vol_times, vols, correlation, paths, antithetic, threads)\n--\n\n"
     "Correlated geometric Brownian motions around forward curves ((kind, times, values) each), with "
     "piecewise-constant volatilities (one row of len(vol_times) per name) and a deterministic discount."},
    {"hull_white_paths", Contained<hull_white_paths>::call, METH_VARARGS,
     "hull_white_paths(discount, mean_reversion, vol, factor_name, bonds, paths, antithetic, threads)\n--\n\n"
     "Exact Hull-White paths fitted to the discount curve, answering factor_name with x and each (name, "
     "maturity) of bonds with its zero-coupon price."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Creates the type on the first call and reuses it on later ones, so `g_type` stays valid for
// objects already made. Returns 0, or -1 with an exception set, as an exec function does.
int add_native_paths(PyObject* module) {
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
    if (g_type == nullptr) return -1;
  }
  // `PyModule_AddObjectRef` takes a reference of its own, so the one held by `g_type` remains.
  if (PyModule_AddObjectRef(module, "NativePaths", reinterpret_cast<PyObject*>(g_type)) < 0) return -1;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef* def = kFactories; def->ml_name != nullptr; ++def) {
    // Binds the function to the module and gives it the module's name. The function object keeps
    // the pointer `def`, which is valid because the table is static.
    Ref fn = Ref::steal(PyCMethod_New(def, module, name.get(), nullptr));
    if (!fn || PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

// Returns a borrowed pointer, good while `obj` is alive, or null without an exception when `obj`
// is not native paths. It does not take the busy flag; that is left to a `NativeUse`.
BlockSource* native_source_of(PyObject* obj) {
  if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) return nullptr;
  return state_of(obj).source.get();
}

// Claims the object without waiting. `exchange` returns the earlier value, so false means the flag
// was free and is now ours. The claim does not nest: a second one is refused even on the same
// thread. No reference to `obj` is taken, so it must outlive the guard.
NativeUse::NativeUse(PyObject* obj) {
  if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) {
    PyErr_SetString(PyExc_TypeError, "not native paths");
    return;
  }
  busy_ = &state_of(obj).busy;
  ok_ = !busy_->exchange(true);
  if (!ok_) {
    // Cleared so that the destructor of a refused guard does not release the flag that the other
    // call still holds.
    busy_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError,
                    "these paths are in use by another call (another thread's pricing): give each thread its own "
                    "simulator");
  }
}

NativeUse::~NativeUse() {
  if (busy_ != nullptr) busy_->store(false);
}

}  // namespace morvik::py
