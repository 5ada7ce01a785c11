// The call paths of rasterloom_layers._native: the arguments, the coordinate
// arrays as the layer pipeline reads them, and the result, with the
// interpreter lock released while the pipeline computes.
//
// The package's public functions (src/rasterloom_layers/) check their
// arguments with the public messages before they call these; the checks
// here only make sure that no argument whatever reaches the pipeline unfit.

#include "layers_module/call_path.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "interop/boundary.hpp"
#include "interop/numpy.hpp"
#include "interop/python.hpp"
#include "interop/shared_pool.hpp"
#include "layers/phases.hpp"
#include "layers/pipeline.hpp"
#include "support/platform.hpp"

namespace rasterloom::layers_module {
namespace {

using interop::PythonErrorSet;
using interop::Ref;

// Turns the fast-call arguments of the module's layer functions into pipeline inputs, and the
// pipeline's results into Python objects. Each exported entry hands a worker to interop::guarded,
// passing nullptr as its first argument. A worker checks the argument count and the scalar
// arguments, binds x and y through layer_input, takes the laser buffer, then runs the pipeline
// through without_interpreter_lock. LayerInput and LaserState stay alive in the worker's frame
// until it returns, so the buffers the pipeline reads stay pinned while the lock is released. Any
// failure sets a Python exception and throws PythonErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonErrorSet{};
}

// Builds the message from the counts, for example "annotate_layer() takes exactly 4 arguments (3
// given)".
void expect_arguments(const char* function, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs != expected) {
        raise(PyExc_TypeError, std::string(function) + "() takes exactly " + std::to_string(expected) +
                                   " arguments (" + std::to_string(nargs) + " given)");
    }
}

layers::Numbering numbering_argument(PyObject* object, const char* function) {
    // A non-str never reaches PyUnicode_AsUTF8AndSize, and a failed conversion returns nullptr;
    // both cases end in the same TypeError.
    const char* name = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, nullptr) : nullptr;
    if (name == nullptr) {
        // Drops any error the conversion set, so that the TypeError below is the one the caller
        // sees.
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(function) + "() argument 'numbering' must be str");
    }
    // Only these three exact spellings are accepted; any other str gets the ValueError below.
    const std::string text(name);
    if (text == "marks") {
        return layers::Numbering::marks;
    }
    if (text == "turns") {
        return layers::Numbering::turns;
    }
    if (text == "module") {
        return layers::Numbering::module;
    }
    // raise is [[noreturn]], so control never falls off the end of this function.
    raise(PyExc_ValueError, std::string(function) + "() numbering must be 'marks', 'turns' or 'module'");
}

// The laser state of a call, held until it returns: a contiguous buffer of
// one byte per point, or none.
class LaserState {
public:
    // None leaves held_ false, and bytes() then returns nullptr. PyBUF_SIMPLE asks for one
    // contiguous run of bytes. Its length must equal the point count exactly: 1000 points need a
    // 1000-byte laser.
    LaserState(PyObject* object, std::uint64_t n, const char* function) {
        if (object == Py_None) {
            return;
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) {
            throw PythonErrorSet{};
        }
        held_ = true;
        if (view_.len < 0 || static_cast<std::uint64_t>(view_.len) != n) {
            raise(PyExc_ValueError, std::string(function) + "() laser must hold one byte per point");
        }
    }
    // Without copies the view can be released only once, by the destructor of the one object that
    // holds it.
    LaserState(const LaserState&) = delete;
    LaserState& operator=(const LaserState&) = delete;
    ~LaserState() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    const std::uint8_t* bytes() const noexcept {
        return held_ ? static_cast<const std::uint8_t*>(view_.buf) : nullptr;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// None gives nullopt, which the module's docstring describes as using the estimated angle.
std::optional<double> angle_argument(PyObject* object) {
    if (object == Py_None) {
        return std::nullopt;
    }
    const double angle = PyFloat_AsDouble(object);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid angle, so only a pending
    // error separates the two.
    if (angle == -1.0 && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet{};
    }
    // NaN and both infinities are rejected before any value reaches the pipeline.
    if (!std::isfinite(angle)) {
        raise(PyExc_ValueError, "angle_deg must be finite");
    }
    return angle;
}

// The coordinate arrays of one call, held until it returns (the caller's
// arrays, or aligned copies of them), and the pipeline's view of them.
struct LayerInput {
    // Owns the arrays that xy points into, so xy is valid only while this member lives.
    interop::CoordinateArrays arrays;
    layers::Coordinates xy;
};

// Turns a byte stride into an element stride: float64 with a 16-byte stride gives 2, which reads
// every other element. An array of length 0 or 1 never steps by its stride, so its stride is set
// to 1 whatever it was.
std::int64_t element_stride(const interop::ArrayView& view, std::int64_t item) {
    return view.length <= 1 ? 1 : view.byte_stride / item;
}

// NumPy is loaded on the first call that needs it, not when the module is imported.
LayerInput layer_input(PyObject* x, PyObject* y) {
    interop::ensure_numpy_api();
    // An empty result means the arrays are of a kind the pipeline does not accept, which raises
    // the TypeError below.
    std::optional<interop::CoordinateArrays> arrays = interop::accept_coordinates(x, y);
    if (!arrays) {
        raise(PyExc_TypeError, interop::ELEMENT_TYPE_MESSAGE);
    }
    interop::ArrayView x_view = interop::view_of(arrays->x);
    interop::ArrayView y_view = interop::view_of(arrays->y);
    if (x_view.length != y_view.length) {
        // For example, 5 x values against 4 y values gives "Input x and y length mismatch: 5 vs
        // 4".
        raise(PyExc_ValueError, "Input x and y length mismatch: " + std::to_string(x_view.length) + " vs " +
                                    std::to_string(y_view.length));
    }
    // Misaligned arrays (from a byte buffer or a record array) are rare; the
    // pipeline reads aligned copies of them.
    if (!x_view.aligned) {
        arrays->x = interop::aligned_copy(arrays->x);
        // The view is taken again because the old one points into the array that was just
        // replaced.
        x_view = interop::view_of(arrays->x);
    }
    if (!y_view.aligned) {
        arrays->y = interop::aligned_copy(arrays->y);
        y_view = interop::view_of(arrays->y);
    }
    // arrays->type is one type for both arrays: float32 gives 4-byte items, and every other
    // accepted type gives 8.
    const bool single = arrays->type == interop::ElementType::float32;
    const std::int64_t item = single ? 4 : 8;
    const layers::Coordinates xy{x_view.data, y_view.data, x_view.length,
                                 element_stride(x_view, item), element_stride(y_view, item), single};
    // The moved arrays keep the data that xy points into.
    return LayerInput{std::move(*arrays), xy};
}

// A new label array numbered by `numbering(labels)` without the interpreter
// lock; ValueError with the message it returns instead.
template <class Numbering>
PyObject* labels_of(const LayerInput& input, Numbering&& numbering) {
    // The label array is created before the lock is released, because creating a Python object
    // needs the lock. new_label_array also sets labels to the array's storage.
    interop::acquire_shared_pool();
    std::int32_t* labels = nullptr;
    Ref result = interop::new_label_array(input.xy.n, labels);
    const std::optional<std::string> error =
        interop::without_interpreter_lock([&numbering, labels] { return numbering(labels); });
    if (error) {
        // When there is an error, result still owns the new array and drops it as the exception
        // unwinds.
        raise(PyExc_ValueError, *error);
    }
    return result.release();
}

PyObject* annotate_layer(PyObject* const* args, Py_ssize_t nargs) {
    expect_arguments("annotate_layer", nargs, 4);
    const layers::Numbering numbering = numbering_argument(args[2], "annotate_layer");
    const LayerInput input = layer_input(args[0], args[1]);
    const LaserState laser(args[3], input.xy.n, "annotate_layer");
    // input and laser are captured by reference, which is sound because both live in this frame
    // until labels_of returns.
    return labels_of(input, [&input, numbering, &laser](std::int32_t* labels) {
        return layers::annotate_layer(input.xy, numbering, laser.bytes(), labels);
    });
}

PyObject* annotate_at_angle(PyObject* const* args, Py_ssize_t nargs) {
    expect_arguments("annotate_at_angle", nargs, 5);
    // The angle and the numbering are checked before any array is bound. The laser is checked
    // last, since its length check needs the point count.
    const std::optional<double> angle = angle_argument(args[2]);
    const layers::Numbering numbering = numbering_argument(args[3], "annotate_at_angle");
    const LayerInput input = layer_input(args[0], args[1]);
    const LaserState laser(args[4], input.xy.n, "annotate_at_angle");
    return labels_of(input, [&input, angle, numbering, &laser](std::int32_t* labels) {
        return layers::annotate_at_angle(input.xy, angle, numbering, laser.bytes(), labels);
    });
}

PyObject* estimate_angle(PyObject* const* args, Py_ssize_t nargs) {
    expect_arguments("estimate_angle", nargs, 2);
    const LayerInput input = layer_input(args[0], args[1]);
    interop::acquire_shared_pool();
    const std::variant<double, std::string> estimate =
        interop::without_interpreter_lock([&input] { return layers::estimate_angle(input.xy); });
    if (const std::string* message = std::get_if<std::string>(&estimate)) {
        raise(PyExc_ValueError, *message);
    }
    // Ref::checked is applied to the result of PyFloat_FromDouble, which can fail.
    return Ref::checked(PyFloat_FromDouble(std::get<double>(estimate))).release();
}

// The finite points' count and bounds: (finite, lo_x, lo_y, hi_x, hi_y).
PyObject* bounds(PyObject* const* args, Py_ssize_t nargs) {
    expect_arguments("bounds", nargs, 2);
    const LayerInput input = layer_input(args[0], args[1]);
    interop::acquire_shared_pool();
    const layers::Bounds b = interop::without_interpreter_lock([&input] { return layers::bounds_of(input.xy); });
    // The "K" format is unsigned long long, which is why finite is cast to it.
    return Ref::checked(Py_BuildValue("(Kdddd)", static_cast<unsigned long long>(b.finite), b.lo_x, b.lo_y,
                                      b.hi_x, b.hi_y))
        .release();
}

// The phases of this thread's last call: a tuple of (name, seconds).
PyObject* phase_times(Py_ssize_t nargs) {
    // last_phases is read under the lock, and no pool is acquired, because this call runs no
    // pipeline.
    expect_arguments("phase_times", nargs, 0);
    const std::span<const layers::PhaseTime> phases = layers::last_phases();
    Ref result = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(phases.size())));
    for (std::size_t i = 0; i < phases.size(); ++i) {
        Ref pair = Ref::checked(Py_BuildValue("(sd)", phases[i].name, phases[i].seconds));
        // PyTuple_SetItem takes over the pair's reference, hence release() rather than a copy.
        PyTuple_SetItem(result.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return result.release();
}

PyObject* keep_released_pages(PyObject* const* args, Py_ssize_t nargs) {
    expect_arguments("keep_released_pages", nargs, 1);
    // Only an exact bool is accepted: 1 or 0 raises the TypeError.
    if (!PyBool_Check(args[0])) {
        raise(PyExc_TypeError, "keep_released_pages() argument 'keep' must be bool");
    }
    platform::hold_released_pages(args[0] == Py_True);
    // A function returning None still returns a new reference to it.
    Py_INCREF(Py_None);
    return Py_None;
}

}  // namespace

// The noexcept entries keep any C++ exception from passing into the interpreter; all six entries
// share this shape.
PyObject* keep_released_pages_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return keep_released_pages(args, nargs); });
}

PyObject* phase_times_entry(PyObject*, PyObject* const*, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return phase_times(nargs); });
}

PyObject* annotate_layer_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return annotate_layer(args, nargs); });
}

PyObject* annotate_at_angle_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return annotate_at_angle(args, nargs); });
}

PyObject* bounds_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return bounds(args, nargs); });
}

PyObject* estimate_angle_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return estimate_angle(args, nargs); });
}

}  // namespace rasterloom::layers_module
