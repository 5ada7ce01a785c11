// Both coordinates of a point as one value, the same operation on both and
// each rounded as alone: one SSE2 register on x86-64 (the baseline of the
// platform), two doubles elsewhere. Every operation gives what the scalar
// expression beside it gives, bit for bit.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define RASTERLOOM_PAIRS_SSE2 1
#endif

#include <cmath>

namespace rasterloom::layers {

#if defined(RASTERLOOM_PAIRS_SSE2)
using XYPair = __m128d;
inline XYPair pair(double x, double y) noexcept { return _mm_set_pd(y, x); }
inline XYPair plus(XYPair a, XYPair b) noexcept { return _mm_add_pd(a, b); }
inline XYPair minus(XYPair a, XYPair b) noexcept { return _mm_sub_pd(a, b); }
inline XYPair times(XYPair a, XYPair b) noexcept { return _mm_mul_pd(a, b); }
inline XYPair over(XYPair a, XYPair b) noexcept { return _mm_div_pd(a, b); }
// a < b ? a : b and a > b ? a : b, lane by lane.
inline XYPair lesser(XYPair a, XYPair b) noexcept { return _mm_min_pd(a, b); }
inline XYPair greater(XYPair a, XYPair b) noexcept { return _mm_max_pd(a, b); }
// |a|, lane by lane.
inline XYPair magnitude(XYPair a) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
// Lanes where a is NaN, as a mask to or together.
using Flags = __m128d;
inline Flags no_flags() noexcept { return _mm_setzero_pd(); }
inline bool any_flag(Flags f) noexcept { return _mm_movemask_pd(f) != 0; }
inline Flags flag_nan(Flags f, XYPair a) noexcept { return _mm_or_pd(f, _mm_cmpunord_pd(a, a)); }
inline double first_of(XYPair a) noexcept { return _mm_cvtsd_f64(a); }
inline double second_of(XYPair a) noexcept { return _mm_cvtsd_f64(_mm_unpackhi_pd(a, a)); }
// Two consecutive values p[0], p[1] as the two lanes, and one value in both.
inline XYPair two_at(const double* p) noexcept { return _mm_loadu_pd(p); }
inline XYPair two_at(const float* p) noexcept {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline XYPair both(double v) noexcept { return _mm_set1_pd(v); }
// The lanes where a >= b, a <= b, a > b (never where either is NaN), as
// bits: 1 for the first lane, 2 for the second.
inline int lanes_at_least(XYPair a, XYPair b) noexcept { return _mm_movemask_pd(_mm_cmpge_pd(a, b)); }
inline int lanes_at_most(XYPair a, XYPair b) noexcept { return _mm_movemask_pd(_mm_cmple_pd(a, b)); }
inline int lanes_above(XYPair a, XYPair b) noexcept { return _mm_movemask_pd(_mm_cmpgt_pd(a, b)); }
#else
struct XYPair {
    double x, y;
};
inline XYPair pair(double x, double y) noexcept { return {x, y}; }
inline XYPair plus(XYPair a, XYPair b) noexcept { return {a.x + b.x, a.y + b.y}; }
inline XYPair minus(XYPair a, XYPair b) noexcept { return {a.x - b.x, a.y - b.y}; }
inline XYPair times(XYPair a, XYPair b) noexcept { return {a.x * b.x, a.y * b.y}; }
inline XYPair over(XYPair a, XYPair b) noexcept { return {a.x / b.x, a.y / b.y}; }
inline XYPair lesser(XYPair a, XYPair b) noexcept { return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y}; }
inline XYPair greater(XYPair a, XYPair b) noexcept { return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y}; }
inline XYPair magnitude(XYPair a) noexcept { return {std::fabs(a.x), std::fabs(a.y)}; }
using Flags = bool;
inline Flags no_flags() noexcept { return false; }
inline bool any_flag(Flags f) noexcept { return f; }
inline Flags flag_nan(Flags f, XYPair a) noexcept { return f || a.x != a.x || a.y != a.y; }
inline double first_of(XYPair a) noexcept { return a.x; }
inline double second_of(XYPair a) noexcept { return a.y; }
inline XYPair two_at(const double* p) noexcept { return {p[0], p[1]}; }
inline XYPair two_at(const float* p) noexcept { return {double(p[0]), double(p[1])}; }
inline XYPair both(double v) noexcept { return {v, v}; }
inline int lanes_at_least(XYPair a, XYPair b) noexcept { return (a.x >= b.x ? 1 : 0) | (a.y >= b.y ? 2 : 0); }
inline int lanes_at_most(XYPair a, XYPair b) noexcept { return (a.x <= b.x ? 1 : 0) | (a.y <= b.y ? 2 : 0); }
inline int lanes_above(XYPair a, XYPair b) noexcept { return (a.x > b.x ? 1 : 0) | (a.y > b.y ? 2 : 0); }
#endif

}  // namespace rasterloom::layers
