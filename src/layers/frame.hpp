// The finite points of a layer, in the caller's units and in the normalised
// frame where the layer spans about one unit.
//
// Scaling by powers of two is exact, so no difference or product of the
// normalised coordinates overflows or vanishes whatever the unit, and no
// threshold depends on it. The normalised points are not stored: every pass
// reads the caller's arrays and scales them on the way. Every value that
// decides a label is computed with the basic operations in a fixed order
// (sums from the first element to the last, medians as elements, never
// averages of two), which the reference implementation in the tests follows
// too: both give the same labels bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "layers/pairs.hpp"
#include "layers/pipeline.hpp"
#include "parallel/process_pool.hpp"
#include "support/memory.hpp"

namespace rasterloom::layers {

using Floats = List<double>;
using Indices = List<std::uint64_t>;

// Python's float modulo: the result has the sign of the divisor.
inline double python_mod(double a, double b) noexcept {
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0.0) != (b < 0.0))) {
        r += b;
    } else if (r == 0.0) {
        r = std::copysign(0.0, b);
    }
    return r;
}

// Conversions of angles as Python's math module makes them.
inline constexpr double PI = 3.14159265358979323846;
inline double radians(double degrees) noexcept { return degrees * (PI / 180.0); }
inline double to_degrees(double radians) noexcept { return radians * (180.0 / PI); }

// The binary exponent of frexp: big = m * 2^e with m in [0.5, 1).
inline int binary_exponent(double big) noexcept {
    int e = 0;
    std::frexp(big, &e);
    return e;
}

// x * 2^k, rounded once (as ldexp), by one or two multiplications with
// exact powers of two: a product with a power of two is the exact value
// rounded once, and of the two factors of a large k the first never rounds.
class Scale {
public:
    explicit Scale(int k = 0) noexcept
        : first_(std::ldexp(1.0, split(k) ? k / 2 : k)),
          second_(split(k) ? std::ldexp(1.0, k - k / 2) : 1.0) {}
    // The second factor is 1 unless k is split, and x * 1 is x.
    double operator()(double x) const noexcept { return x * first_ * second_; }
    double first() const noexcept { return first_; }
    double second() const noexcept { return second_; }

private:
    static bool split(int k) noexcept { return k < -1022 || k > 1023; }
    double first_, second_;
};

// The element at position k of the sorted values (k < size), which it
// overwrites. Values without a sign bit (no negative value and no -0, the
// noise's differences and the lengths of chords) order as their bit
// patterns do, so their element is found digit by digit from the top: the
// values sharing the digits found so far are moved to the front, until few
// are left for nth_element. A few passes over the values instead of
// nth_element's many, and the same element.
inline constexpr std::size_t DIGIT_SELECT_MIN = 1024;

inline double select_element(List<double>& values, std::size_t k) {
    std::uint64_t any_sign = 0;
    for (const double v : values) {
        any_sign |= std::bit_cast<std::uint64_t>(v);
    }
    std::size_t n = values.size();
    if (n >= DIGIT_SELECT_MIN && (any_sign >> 63) == 0) {
        constexpr int DIGIT = 11;
        constexpr std::uint64_t BUCKETS = std::uint64_t{1} << DIGIT;
        // Four counts of every digit, taken in turn: values that share a
        // digit (most do, at the top) do not wait on one counter.
        constexpr std::size_t WAYS = 4;
        std::array<std::array<std::uint32_t, BUCKETS>, WAYS> counts;
        // Bits 62 down to 0 in digits of 11 (the last one shorter).
        for (int low = 63 - DIGIT; n > 64; low -= DIGIT) {
            const int shift = std::max(low, 0);
            const std::uint64_t mask = (std::uint64_t{1} << (low + DIGIT - shift)) - 1;
            auto digit = [&](double v) { return (std::bit_cast<std::uint64_t>(v) >> shift) & mask; };
            for (auto& count : counts) {
                count.fill(0);
            }
            std::size_t i = 0;
            for (; i + WAYS <= n; i += WAYS) {
                for (std::size_t w = 0; w < WAYS; ++w) {
                    ++counts[w][digit(values[i + w])];
                }
            }
            for (; i < n; ++i) {
                ++counts[0][digit(values[i])];
            }
            std::uint64_t d = 0;
            for (;; ++d) {
                const std::size_t here = std::size_t{counts[0][d]} + counts[1][d] + counts[2][d] + counts[3][d];
                if (k < here) {
                    break;
                }
                k -= here;
            }
            // The values with that digit to the front, without a branch on
            // each (a written value that is not kept is written over).
            std::size_t kept = 0;
            for (i = 0; i < n; ++i) {
                const double v = values[i];
                values[kept] = v;
                kept += digit(v) == d ? 1 : 0;
            }
            n = kept;
            if (shift == 0) {
                return values[k];   // every bit found: all n values are one
            }
        }
    }
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(values.begin(), at, values.begin() + static_cast<std::ptrdiff_t>(n));
    return *at;
}

// The element at position size / 2 of the sorted values (which it
// overwrites); 0 for none.
inline double upper_median(List<double>& values) {
    return values.empty() ? 0.0 : select_element(values, values.size() / 2);
}

// Points at most this many apart in index are looked at for the noise and
// the directions: larger layers are sampled evenly.
inline constexpr std::uint64_t SAMPLE_POINTS = std::uint64_t{1} << 15;
// The chords that decide the block size are fewer.
inline constexpr std::uint64_t SAMPLE_CHORDS = std::uint64_t{1} << 13;

// Two lists that the sampled estimates fill, one after another, each done
// with them before the next begins. Their sizes are bounded by the samples,
// not by the layer, so every thread keeps its own between calls (half a MiB
// at most): fresh lists that large are new pages on every call, which the
// system zeroes and maps a fault at a time, at a cost that a small layer
// would notice.
struct SampleLists {
    List<double> first, second;
};

inline SampleLists& sample_lists() {
    thread_local SampleLists lists;
    return lists;
}

// Stride of the evenly spaced starts of `span`-long differences in n points,
// `samples` of them at most (about).
inline std::uint64_t sample_step(std::uint64_t n, std::uint64_t span,
                                 std::uint64_t samples = SAMPLE_POINTS) noexcept {
    return n > span ? std::max<std::uint64_t>(1, (n - span) / samples) : 1;
}

// Points per range of the parallel passes.
inline constexpr std::uint64_t PASS_RANGE_MIN = std::uint64_t{1} << 17;

// The pool's thread count, or 1 when the pool could not be created (no
// threads to be had, say, under an address space limit): every pass gives
// the same result on one thread, only later.
inline std::uint64_t pass_threads() {
    try {
        return parallel::pool_thread_count();
    } catch (const InternalFailure& failure) {
        if (failure.message().starts_with(parallel::POOL_NOT_INITIALIZED)) {
            return 1;
        }
        throw;
    }
}

// Cuts [0, n) into ranges for the worker pool; one range when n is small or
// the pool has one thread.
inline std::vector<parallel::IndexRange> pass_ranges(std::uint64_t n) {
    std::uint64_t threads = n >= 2 * PASS_RANGE_MIN ? pass_threads() : 1;
    threads = std::min(threads, std::max<std::uint64_t>(1, n / PASS_RANGE_MIN));
    std::vector<parallel::IndexRange> ranges;
    for (std::uint64_t t = 0; t < threads; ++t) {
        ranges.push_back({n * t / threads, n * (t + 1) / threads});
    }
    return ranges;
}

// `body(range)` for the ranges of [0, n), on the pool when there are several;
// the results in range order.
template <class Body>
auto over_ranges(std::uint64_t n, Body&& body) {
    using Result = decltype(body(parallel::IndexRange{0, 0}));
    std::vector<parallel::IndexRange> ranges = pass_ranges(n);
    if (ranges.size() <= 1) {
        std::vector<Result> one;
        one.push_back(body(parallel::IndexRange{0, n}));
        return one;
    }
    return parallel::ordered_parallel_map(std::move(ranges), body);
}

// `body(items)` for runs of consecutive items (in path order, each
// starting at `first_of(item)`, a step or a point of [0, n)) cut where the
// ranges of [0, n) are, so that the work splits as the path does; on the
// pool when there are several. The results in order.
template <class Item, class First, class Body>
auto over_items(std::span<const Item> items, std::uint64_t n, First&& first_of, Body&& body) {
    std::vector<parallel::IndexRange> ranges = pass_ranges(n);
    using Result = decltype(body(items));
    if (ranges.size() <= 1 || items.size() < 2) {
        std::vector<Result> one;
        one.push_back(body(items));
        return one;
    }
    std::vector<std::size_t> cuts;
    for (const parallel::IndexRange& r : ranges) {
        cuts.push_back(static_cast<std::size_t>(
            std::partition_point(items.begin(), items.end(),
                                 [&](const Item& item) { return first_of(item) < r.start; }) -
            items.begin()));
    }
    cuts.push_back(items.size());
    std::vector<parallel::IndexRange> parts;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        parts.push_back({cuts[k], cuts[k + 1]});
    }
    return parallel::ordered_parallel_map(std::move(parts), [&](parallel::IndexRange part) {
        return body(items.subspan(part.start, part.end - part.start));
    });
}

// The layer as read from the caller: which points are finite, and the
// scales and centre of the normalised frame.
struct Frame {
    std::uint64_t total = 0;    // points of the caller's arrays
    std::uint64_t n = 0;        // finite points
    Coordinates xy{};
    bool all_finite = true;
    Indices finite;             // index of every finite point, unless all are
    Scale down, span;           // into (-1, 1), then to about one unit
    double cx = 0.0, cy = 0.0;  // the centre, after `down`
    double rounding = 0.0;      // the caller's rounding step, normalised
    double big = 0.0;           // the largest magnitude of a finite coordinate
};

// How the finite points are found in the caller's arrays: all of them,
// contiguous (the usual case, which the compiler can vectorize); all of
// them, at any stride; or through the list of finite points.
enum class Access { contiguous, strided, indexed };

// The finite points of a frame: in the caller's units (`caller_x`) and
// normalised (`x`), for one element type and one way of finding them.
template <class T, Access A>
struct Points {
    const T* px;
    const T* py;
    std::int64_t sx, sy;
    const std::uint64_t* index;
    std::uint64_t n;
    Scale down, span;
    double cx, cy;

    std::uint64_t size() const noexcept { return n; }
    std::uint64_t source(std::uint64_t i) const noexcept { return A == Access::indexed ? index[i] : i; }
    double caller_x(std::uint64_t i) const noexcept {
        if constexpr (A == Access::contiguous) {
            return static_cast<double>(px[i]);
        }
        return static_cast<double>(px[static_cast<std::int64_t>(source(i)) * sx]);
    }
    double caller_y(std::uint64_t i) const noexcept {
        if constexpr (A == Access::contiguous) {
            return static_cast<double>(py[i]);
        }
        return static_cast<double>(py[static_cast<std::int64_t>(source(i)) * sy]);
    }
    double x(std::uint64_t i) const noexcept { return span(down(caller_x(i)) - cx); }
    double y(std::uint64_t i) const noexcept { return span(down(caller_y(i)) - cy); }
    // Point i (its index, where points are read through one) to be read soon.
    // Beyond the last point the first is asked for: a hint behind a branch
    // is one that the compiler may drop (GCC 12 does).
    RASTERLOOM_ALWAYS_INLINE void prefetch(std::uint64_t i) const noexcept {
        const std::uint64_t at = i < n ? i : 0;
        if constexpr (A == Access::indexed) {
            platform::prefetch(index + at);
        } else {
            platform::prefetch(px + static_cast<std::int64_t>(at) * sx);
            platform::prefetch(py + static_cast<std::int64_t>(at) * sy);
        }
    }
};

// Samples this many ahead of the one being read are asked for: evenly
// spaced samples of a large layer lie lines apart, and each would otherwise
// wait on memory alone.
inline constexpr std::uint64_t PREFETCH_AHEAD = 16;

// Asks for point i of p to be read soon, where p can tell its memory.
template <class P>
RASTERLOOM_ALWAYS_INLINE inline void prefetch_point(const P& p, std::uint64_t i) noexcept {
    if constexpr (requires { p.prefetch(i); }) {
        p.prefetch(i);
    }
}

// Calls `f(points)` with the frame's points, for its element type and its
// finite points.
template <class F>
decltype(auto) with_points(const Frame& fr, F&& f) {
    const std::uint64_t* index = fr.finite.data();
    auto make = [&](auto tag, auto access) {
        using T = decltype(tag);
        return Points<T, decltype(access)::value>{
            static_cast<const T*>(fr.xy.x), static_cast<const T*>(fr.xy.y), fr.xy.x_stride, fr.xy.y_stride,
            index, fr.n, fr.down, fr.span, fr.cx, fr.cy};
    };
    using Contiguous = std::integral_constant<Access, Access::contiguous>;
    using Strided = std::integral_constant<Access, Access::strided>;
    using ByIndex = std::integral_constant<Access, Access::indexed>;
    const bool contiguous = (fr.xy.x_stride == 1 && fr.xy.y_stride == 1) || fr.n <= 1;
    auto with_type = [&](auto tag) -> decltype(auto) {
        if (!fr.all_finite) {
            return f(make(tag, ByIndex{}));
        }
        return contiguous ? f(make(tag, Contiguous{})) : f(make(tag, Strided{}));
    };
    if (fr.xy.single) {
        return with_type(float{});
    }
    return with_type(double{});
}

// The least and greatest of p[start, end), each NaN left out, and whether
// there was one: two values at a time into four sets of bounds, so that no
// bound waits on the one before. The least and greatest of a set of values
// is the same whatever their order (but for the sign of a zero bound, which
// no later value depends on).
struct RunBounds {
    double lo, hi;
    bool nan;
};

template <class T>
RunBounds run_bounds(const T* p, std::uint64_t start, std::uint64_t end) noexcept {
    constexpr std::uint64_t WAYS = 4;
    const double inf = std::numeric_limits<double>::infinity();
    XYPair lo[WAYS], hi[WAYS];
    Flags nan = no_flags();
    for (std::uint64_t k = 0; k < WAYS; ++k) {
        lo[k] = both(inf), hi[k] = both(-inf);
    }
    std::uint64_t i = start;
    for (; i + 2 * WAYS <= end; i += 2 * WAYS) {
        for (std::uint64_t k = 0; k < WAYS; ++k) {
            const XYPair v = two_at(p + i + 2 * k);
            nan = flag_nan(nan, v);
            // A NaN in v keeps the bound: lesser and greater take their
            // second argument where the comparison fails.
            lo[k] = lesser(v, lo[k]);
            hi[k] = greater(v, hi[k]);
        }
    }
    RunBounds b{inf, -inf, any_flag(nan)};
    for (std::uint64_t k = 0; k < WAYS; ++k) {
        b.lo = std::min({b.lo, first_of(lo[k]), second_of(lo[k])});
        b.hi = std::max({b.hi, first_of(hi[k]), second_of(hi[k])});
    }
    for (; i < end; ++i) {
        const auto v = static_cast<double>(p[i]);
        b.nan = b.nan || std::isnan(v);
        b.lo = v < b.lo ? v : b.lo, b.hi = v > b.hi ? v : b.hi;
    }
    return b;
}

// What one read of the caller's arrays finds: the finite points, the largest
// magnitude of their coordinates and their bounds.
template <class T>
Bounds read_bounds(const Coordinates& xy) {
    const T* px = static_cast<const T*>(xy.x);
    const T* py = static_cast<const T*>(xy.y);
    std::vector<Bounds> scans = over_ranges(xy.n, [&](parallel::IndexRange range) {
        Bounds s;
        if (xy.x_stride == 1 && xy.y_stride == 1) {
            // Each array on its own, without a branch on any value; the
            // points are all finite where neither array holds a NaN and no
            // bound is infinite. The largest magnitude of values between two
            // bounds is that of one of them.
            const RunBounds bx = run_bounds(px, range.start, range.end);
            const RunBounds by = run_bounds(py, range.start, range.end);
            const double big = std::max({std::fabs(bx.lo), std::fabs(bx.hi), std::fabs(by.lo), std::fabs(by.hi)});
            if (!bx.nan && !by.nan && big <= std::numeric_limits<double>::max()) {
                s.finite = range.end - range.start;
                s.lo_x = bx.lo, s.hi_x = bx.hi, s.lo_y = by.lo, s.hi_y = by.hi;
                s.big = big;
                return s;
            }
        }
        // Any stride, or some point not finite: point by point.
        for (std::uint64_t i = range.start; i < range.end; ++i) {
            const double a = static_cast<double>(px[static_cast<std::int64_t>(i) * xy.x_stride]);
            const double b = static_cast<double>(py[static_cast<std::int64_t>(i) * xy.y_stride]);
            if (std::isfinite(a) && std::isfinite(b)) {
                ++s.finite;
                s.big = std::max(s.big, std::max(std::fabs(a), std::fabs(b)));
                s.lo_x = std::min(s.lo_x, a), s.hi_x = std::max(s.hi_x, a);
                s.lo_y = std::min(s.lo_y, b), s.hi_y = std::max(s.hi_y, b);
            }
        }
        return s;
    });
    Bounds all;
    for (const Bounds& s : scans) {
        all.finite += s.finite;
        all.big = std::max(all.big, s.big);
        all.lo_x = std::min(all.lo_x, s.lo_x), all.hi_x = std::max(all.hi_x, s.hi_x);
        all.lo_y = std::min(all.lo_y, s.lo_y), all.hi_y = std::max(all.hi_y, s.hi_y);
    }
    return all;
}

// Reads the caller's arrays once: which points are finite, the largest
// magnitude and the bounds of the finite points; from them the frame.
template <class T>
Frame read_frame(const Coordinates& xy) {
    Frame frame;
    frame.xy = xy;
    frame.total = xy.n;
    const T* px = static_cast<const T*>(xy.x);
    const T* py = static_cast<const T*>(xy.y);
    const Bounds all = read_bounds<T>(xy);
    frame.n = all.finite;
    frame.big = all.big;
    frame.all_finite = frame.n == xy.n;
    if (!frame.all_finite) {
        frame.finite.reserve(frame.n);
        for (std::uint64_t i = 0; i < xy.n; ++i) {
            if (std::isfinite(static_cast<double>(px[static_cast<std::int64_t>(i) * xy.x_stride])) &&
                std::isfinite(static_cast<double>(py[static_cast<std::int64_t>(i) * xy.y_stride]))) {
                frame.finite.push_back(i);
            }
        }
    }
    if (frame.n == 0 || all.big == 0.0) {
        return frame;   // every scale 1 and the centre 0: the points as they are
    }
    // First into (-1, 1), then, centred, so that the layer spans about one
    // unit. Scaling by a power of two keeps the order of the values, so the
    // bounds of the scaled points are the scaled bounds.
    frame.down = Scale(-binary_exponent(all.big));
    const double lo_x = frame.down(all.lo_x), hi_x = frame.down(all.hi_x);
    const double lo_y = frame.down(all.lo_y), hi_y = frame.down(all.hi_y);
    frame.cx = 0.5 * lo_x + 0.5 * hi_x;
    frame.cy = 0.5 * lo_y + 0.5 * hi_y;
    const double extent = std::max((hi_x - frame.cx) - (lo_x - frame.cx),
                                   (hi_y - frame.cy) - (lo_y - frame.cy));
    if (extent > 0.0) {
        const int e2 = binary_exponent(extent);
        frame.span = Scale(-e2);
        const double eps = xy.single ? double(std::numeric_limits<float>::epsilon())
                                     : std::numeric_limits<double>::epsilon();
        frame.rounding = std::ldexp(eps * frame.down(all.big), -e2);
    }
    return frame;
}

inline Frame frame_of(const Coordinates& xy) {
    return xy.single ? read_frame<float>(xy) : read_frame<double>(xy);
}

}  // namespace rasterloom::layers
