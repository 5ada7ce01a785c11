// The call entries of rasterloom_layers._native (fast calls, positional
// arguments only, no self).
#pragma once

#include "interop/python.hpp"

namespace rasterloom::layers_module {

// Declares the METH_FASTCALL entries that module.cpp registers: each takes the module, a C array
// of positional arguments and its length, and lets no C++ exception out. csv_rows_entry is defined
// in table_text.cpp.
PyObject* annotate_layer_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* annotate_at_angle_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* estimate_angle_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* bounds_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* phase_times_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* keep_released_pages_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* csv_rows_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace rasterloom::layers_module
