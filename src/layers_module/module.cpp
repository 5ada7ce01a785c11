// The importable module rasterloom_layers._native: the layer pipeline's
// entries, called by the package once it has checked their arguments.
// Importing it does not touch NumPy and starts no thread.

#include "interop/python.hpp"
#include "layers_module/call_path.hpp"

namespace rasterloom::layers_module {
namespace {

// Defines rasterloom_layers._native. Its method table registers every entry as METH_FASTCALL, and
// PyInit__native hands the definition to PyModuleDef_Init for multi-phase initialization. The
// "name($module, …, /)\n--\n\n" docstrings follow CPython's text-signature convention, which gives
// inspect the positional-only signatures.
constexpr const char* MODULE_DOC = "The compiled layer pipeline of rasterloom_layers (private).";

// A METH_FASTCALL function does not have the PyCFunction type. The cast passes through void(*)()
// so it is a plain pointer conversion. The template parameter admits only entries declared
// noexcept.
template <PyObject* (*Entry)(PyObject*, PyObject* const*, Py_ssize_t) noexcept>
constexpr PyCFunction fast_call() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// The table ends at the all-null entry; CPython stops reading there.
PyMethodDef methods[] = {
    {"annotate_layer", fast_call<&annotate_layer_entry>(), METH_FASTCALL,
     "annotate_layer($module, x, y, numbering, laser, /)\n--\n\n"
     "Scan line ids of a whole layer (see rasterloom_layers.annotate_layer)."},
    {"annotate_at_angle", fast_call<&annotate_at_angle_entry>(), METH_FASTCALL,
     "annotate_at_angle($module, x, y, angle_deg, numbering, laser, /)\n--\n\n"
     "Scan line ids of one meander at an angle, or at the estimated one for None\n"
     "(see rasterloom_layers.annotate_at_angle)."},
    {"estimate_angle", fast_call<&estimate_angle_entry>(), METH_FASTCALL,
     "estimate_angle($module, x, y, /)\n--\n\n"
     "The direction of the scan lines in degrees in [0, 180) (see rasterloom_layers.estimate_angle)."},
    {"bounds", fast_call<&bounds_entry>(), METH_FASTCALL,
     "bounds($module, x, y, /)\n--\n\n"
     "The points where x and y are both finite, and their bounds: a tuple\n"
     "(count, least x, least y, greatest x, greatest y), from one read of the arrays."},
    {"phase_times", fast_call<&phase_times_entry>(), METH_FASTCALL,
     "phase_times($module, /)\n--\n\n"
     "The phases of this thread's last call into the pipeline: a tuple of (name, seconds)."},
    {"keep_released_pages", fast_call<&keep_released_pages_entry>(), METH_FASTCALL,
     "keep_released_pages($module, keep, /)\n--\n\n"
     "Whether the pipeline's large buffers are kept, once released, for the next call\n"
     "of the same size (off by default; on in the command's worker processes)."},
    {"csv_rows", fast_call<&csv_rows_entry>(), METH_FASTCALL,
     "csv_rows($module, columns, kinds, lead, /)\n--\n\n"
     "The rows of a table as CSV bytes: a tuple of contiguous columns, their kinds\n"
     "('d' float64, 'f' float32, 'q' int64) and bytes to lead every row, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// Holds only the terminating zero entry, so the module is created with CPython's default steps.
PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

// A state size of 0 means the module keeps no per-module state, so it needs no traverse, clear or
// free functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "rasterloom_layers._native", MODULE_DOC, 0, methods, module_slots, nullptr, nullptr,
    nullptr,
};

}  // namespace
}  // namespace rasterloom::layers_module

PyMODINIT_FUNC PyInit__native(void) {
    return PyModuleDef_Init(&rasterloom::layers_module::module_def);
}
