// The entry points of the layer pipeline: whole layers in any scan strategy,
// one meander at any angle, and the estimated direction of the scan lines,
// numbered in C++ straight from the caller's arrays.
//
// They run without the interpreter lock and touch no Python object. Expected
// problems with the input come back as a message, which the boundary
// (src/layers_module/) raises unchanged as ValueError, so it is the public
// text. Anything else is thrown as in the core: AllocationFailure when memory
// runs out, InternalFailure for a violated invariant (support/failure.hpp).
// The phases whose cost grows with the points use the process-wide worker
// pool through the core's maps (parallel/process_pool.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace rasterloom::layers {

// The caller's arrays, read in place and never written. Element i of x is
// static_cast<const double*>(x)[i * x_stride] (float with `single`); both
// addresses and strides are aligned for the element type (the boundary
// copies an array that is not). Any stride, also 0 or negative; with n <= 1
// the strides are 1.
struct Coordinates {
    const void* x;
    const void* y;
    std::uint64_t n;
    std::int64_t x_stride, y_stride;  // in elements
    bool single;                      // float32 (else float64)
};

// How a layer is numbered: every scan vector over its own marked points
// (marks); every line from the middle of the turn-around before it to the
// middle of the one after it (turns); or the module's own numbering region
// by region (module).
enum class Numbering { marks, turns, module };

// Labels of a whole layer into labels[0..n), every entry written: -1 for no
// scan line, ids from 1 up; an error message instead. `laser`, where the
// log has it, holds a byte per point, nonzero where the laser is on (read by
// the marks numbering only).
std::optional<std::string> annotate_layer(const Coordinates& xy, Numbering numbering, const std::uint8_t* laser,
                                          std::int32_t* labels);

// One meander at a given angle (degrees) or, with no angle, the estimated
// one; labels as above.
std::optional<std::string> annotate_at_angle(const Coordinates& xy, std::optional<double> angle_deg,
                                             Numbering numbering, const std::uint8_t* laser,
                                             std::int32_t* labels);

// The finite points of a layer (both coordinates finite), the largest
// magnitude of their coordinates and their bounds (infinite where there are
// none), from one read of the arrays.
struct Bounds {
    std::uint64_t finite = 0;
    double big = 0.0;
    double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x;
    double lo_y = lo_x, hi_y = hi_x;
};
Bounds bounds_of(const Coordinates& xy);

// The estimated direction of the scan lines in degrees in [0, 180), or an
// error message.
std::variant<double, std::string> estimate_angle(const Coordinates& xy);

}  // namespace rasterloom::layers
