// The shape both extension modules share: multi-phase initialisation with one
// exec function, no module state, and no need of the GIL on free-threaded
// builds.
#pragma once

#include "python/handle.hpp"

namespace morvik::py {

template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

constexpr PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* methods, PyModuleDef_Slot* slots) {
  return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, methods, slots, nullptr, nullptr, nullptr};
}

}  // namespace morvik::py
