// The entry points of the layer pipeline.
#include "layers/pipeline.hpp"

#include <span>
#include <utility>

#include "layers/analysis.hpp"
#include "layers/frame.hpp"
#include "layers/marks.hpp"
#include "layers/module_numbering.hpp"
#include "layers/numbering.hpp"
#include "layers/phases.hpp"

namespace rasterloom::layers {
namespace {

// Expected-input message returned as the error text of annotate_layer and, through
// too_few_pass_angle, of the calls that can take an angle.
constexpr const char* TOO_FEW = "too few points to estimate the scan line angle";

// Adds advice to pass angle_deg, for the calls where an angle can be given instead of estimated.
std::string too_few_pass_angle() { return std::string(TOO_FEW) + "; pass angle_deg"; }

// Calls `write(finite_labels)` for the labels of the finite points, then
// gives the points that are not finite -1. Where every point is finite the
// labels are written in place.
template <class Write>
void write_finite(const Frame& fr, std::int32_t* labels, Write&& write) {
    // A separate buffer is allocated only when some point is not finite; `write` then sees the
    // fr.n finite points packed together.
    List<std::int32_t> own;
    std::span<std::int32_t> finite_labels(labels, fr.n);
    if (!fr.all_finite) {
        own.resize(fr.n);
        finite_labels = std::span<std::int32_t>(own);
    }
    write(finite_labels);
    if (!fr.all_finite) {
        // Every entry is first set to -1, then each packed label goes back to its original
        // position through fr.finite; e.g. total 4 with point 2 not finite gives finite {0,1,3},
        // so own {a,b,c} becomes labels {a,b,-1,c}.
        std::fill(labels, labels + fr.total, -1);
        for (std::uint64_t i = 0; i < fr.n; ++i) {
            labels[fr.finite[i]] = own[i];
        }
    }
}

// Numbers the finite points of an analysis by lines and turn-arounds, or by
// the module: -1 for no scan line and for the points that are not finite.
template <class P>
void number(const Analysis& an, const P& points, Numbering numbering, std::optional<double> angle_deg,
            std::int32_t* labels) {
    write_finite(an.frame, labels, [&](std::span<std::int32_t> finite_labels) {
        // The turns branch marks "labels" here and again after the scatter below; since a phase
        // reached twice adds up, the scatter's time is counted in it too.
        if (numbering == Numbering::turns) {
            number_all_lines(an, points, finite_labels);
            end_phase("labels");
            return;
        }
        number_by_module(an, points, angle_deg, finite_labels);
        // Module labels of 0 or below become -1, so only ids from 1 up remain.
        for (std::int32_t& label : finite_labels) {
            label = label > 0 ? label : -1;
        }
    });
    end_phase("labels");
}

// Every scan vector over its own points; false when the path has no
// direction.
template <class P>
bool number_by_marks(Frame frame, const P& points, std::optional<double> angle_deg, const std::uint8_t* laser,
                     std::int32_t* labels) {
    // Positions that are not finite cut the path: no mark runs across them.
    const Laser state{laser, !frame.all_finite};
    // When the analysis finds no direction the labels are left unwritten and the caller reports
    // the error.
    auto found = analyse_marks(std::move(frame), points, angle_deg, state);
    if (!found) {
        return false;
    }
    const Analysis& an = found->first;
    write_finite(an.frame, labels, [&](std::span<std::int32_t> finite_labels) {
        number_marks(found->second, an.frame.n, finite_labels);
    });
    end_phase("labels");
    return true;
}

}  // namespace

std::optional<std::string> annotate_layer(const Coordinates& xy, Numbering numbering, const std::uint8_t* laser,
                                          std::int32_t* labels) {
    start_phases();
    // Phases start before this check, so an empty layer leaves no times; with n of 0 there are no
    // labels to write.
    if (xy.n == 0) {
        return std::nullopt;
    }
    Frame frame = frame_of(xy);
    return with_points(frame, [&](const auto& points) -> std::optional<std::string> {
        if (numbering == Numbering::marks) {
            // Marks numbering does its own analysis, so the frame goes straight to it rather than
            // to analyse.
            if (!number_by_marks(std::move(frame), points, std::nullopt, laser, labels)) {
                return std::string(TOO_FEW);
            }
            return std::nullopt;
        }
        std::optional<Analysis> an = analyse(std::move(frame), points, std::nullopt);
        if (!an) {
            return std::string(TOO_FEW);
        }
        number(*an, points, numbering, std::nullopt, labels);
        return std::nullopt;
    });
}

std::optional<std::string> annotate_at_angle(const Coordinates& xy, std::optional<double> angle_deg,
                                             Numbering numbering, const std::uint8_t* laser,
                                             std::int32_t* labels) {
    start_phases();
    Frame frame = frame_of(xy);
    return with_points(frame, [&](const auto& points) -> std::optional<std::string> {
        // Without an angle, a first analysis estimates one and the labels come from a second pass
        // at that angle.
        if (!angle_deg) {
            std::optional<Analysis> first = analyse(std::move(frame), points, std::nullopt);
            if (!first) {
                return too_few_pass_angle();
            }
            angle_deg = estimate(*first, points);
            // The frame was moved into the first analysis; it is taken back so the second pass can
            // use it.
            frame = std::move(first->frame);
        }
        if (numbering == Numbering::marks) {
            const bool found = number_by_marks(std::move(frame), points, angle_deg, laser, labels);
            // With an angle set, failure here violates an invariant and is thrown rather than
            // returned as a message.
            ensure(found, "a given angle always gives marks");
            return std::nullopt;
        }
        std::optional<Analysis> an = analyse(std::move(frame), points, angle_deg);
        ensure(an.has_value(), "a given angle always gives an analysis");
        number(*an, points, numbering, angle_deg, labels);
        return std::nullopt;
    });
}

Bounds bounds_of(const Coordinates& xy) {
    // The element type is chosen by `single`: float32 or float64.
    return xy.single ? read_bounds<float>(xy) : read_bounds<double>(xy);
}

std::variant<double, std::string> estimate_angle(const Coordinates& xy) {
    // Starts a fresh phase record so the benchmarks see only this call's times.
    start_phases();
    Frame frame = frame_of(xy);
    return with_points(frame, [&](const auto& points) -> std::variant<double, std::string> {
        std::optional<Analysis> an = analyse(std::move(frame), points, std::nullopt);
        if (!an) {
            return too_few_pass_angle();
        }
        // The angle is estimated from the single analysis; no second pass is made.
        return estimate(*an, points);
    });
}

}  // namespace rasterloom::layers
