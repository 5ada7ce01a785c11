// The noise of the positions, and the blocks of consecutive points whose
// means the lines are found on.
//
// Where the step from one point to the next is small against the noise (fine
// sampling, slow marking), consecutive points are averaged in blocks just
// long enough that a block moves, while marking, far more than its noise.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>


#include "layers/frame.hpp"
#include "layers/pairs.hpp"

namespace rasterloom::layers {

// Noise of white Gaussian positions from the median absolute second
// difference: sigma = MAD_TO_SIGMA * median / sqrt(6).
inline constexpr double MAD_TO_SIGMA = 1.4826;
// A block's step while marking is this many times the noise of its mean.
inline constexpr double BLOCK_STEP_TO_NOISE = 12.0;
inline constexpr std::uint64_t MAX_BLOCK = 4096;
// Chords between two noisy points are about this many noise widths long
// where the path does not move.
inline constexpr double CHORD_NOISE = 3.0;

// The noise of one coordinate from its absolute second differences.
inline double noise_of(List<double>& d2) { return MAD_TO_SIGMA * upper_median(d2) / std::sqrt(6.0); }

// Standard deviation of the noise of the values value(0 .. n - 1) (zero
// wherever the path moves at a constant velocity or stands still, noise
// elsewhere).
template <class Value>
double coordinate_noise(std::uint64_t n, const Value& value) {
    if (n < 3) {
        return 0.0;
    }
    const std::uint64_t stride = sample_step(n, 2);
    List<double>& d2 = sample_lists().first;
    d2.resize((n - 2 + stride - 1) / stride);
    for (std::uint64_t j = 0; j < d2.size(); ++j) {
        const std::uint64_t i = j * stride;
        const double a = value(i), b = value(i + 1), c = value(i + 2);
        d2[j] = std::fabs((c - b) - (b - a));
    }
    return noise_of(d2);
}

// The position noise of a path, both coordinates pooled, as
// coordinate_noise gives it for each; both read in one pass.
template <class P>
double noise_level(const P& p) {
    const std::uint64_t n = p.size();
    if (n < 3) {
        return 0.0;
    }
    const std::uint64_t stride = sample_step(n, 2);
    const std::uint64_t count = (n - 2 + stride - 1) / stride;
    List<double>& d2x = sample_lists().first;
    List<double>& d2y = sample_lists().second;
    d2x.resize(count);
    d2y.resize(count);
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint64_t i = j * stride;
        if (stride > 1) {
            prefetch_point(p, i + PREFETCH_AHEAD * stride);
            prefetch_point(p, i + PREFETCH_AHEAD * stride + 2);
        }
        const double ax = p.x(i), bx = p.x(i + 1), cx = p.x(i + 2);
        const double ay = p.y(i), by = p.y(i + 1), cy = p.y(i + 2);
        d2x[j] = std::fabs((cx - bx) - (bx - ax));
        d2y[j] = std::fabs((cy - by) - (by - ay));
    }
    const double sx = noise_of(d2x), sy = noise_of(d2y);
    return std::sqrt(0.5 * (sx * sx + sy * sy));
}

// A chord moves when it is longer than `widths` noise widths; at least
// `share` of the chords must move for their median to tell the step (chords
// between two noisy standing points pass 3 widths one time in ten). Exact
// positions have no such chords: any share that moves tells the step, also
// on a path that stands still most of its time (long waits between marks).
struct Moving {
    double widths, share;
    // Where nonzero, chords whose point also stands within the noise over
    // this many times the span (a wait) are not counted at all, so that a
    // path that stands still most of its time tells its step all the same.
    std::uint64_t standing_spans = 0;
};
inline constexpr Moving MOVING_CHORDS{CHORD_NOISE, 0.25};
inline constexpr Moving MOVING_CHORDS_EXACT{CHORD_NOISE, 0.0};
inline constexpr Moving MOVING_CHORDS_WAITING{CHORD_NOISE, 0.25, 8};

// The median length of the chords over `span` points that move more than
// their ends' noise (most of them lie along lines: a jump is a few steps, a
// stop none); 0 when fewer than MOVING_SHARE of them do.
template <class P>
double moving_chord(const P& p, std::uint64_t span, double sigma, const Moving& moving_rule) {
    const std::uint64_t n = p.size();
    if (n <= span) {
        return 0.0;
    }
    const std::uint64_t stride = sample_step(n, span, SAMPLE_CHORDS);
    List<double> moving;
    moving.reserve((n - span + stride - 1) / stride);
    std::uint64_t chords = 0;
    const double still = moving_rule.widths * sigma;
    const std::uint64_t long_span = moving_rule.standing_spans * span;
    for (std::uint64_t i = 0; i < n - span; i += stride) {
        if (stride > 1) {
            prefetch_point(p, i + PREFETCH_AHEAD * stride);
            prefetch_point(p, i + PREFETCH_AHEAD * stride + span);
        }
        const double dx = p.x(i + span) - p.x(i), dy = p.y(i + span) - p.y(i);
        const double chord = std::sqrt(dx * dx + dy * dy);
        if (long_span > 0 && chord <= still && i + long_span < n) {
            const double lx = p.x(i + long_span) - p.x(i), ly = p.y(i + long_span) - p.y(i);
            if (std::sqrt(lx * lx + ly * ly) <= still) {
                continue;
            }
        }
        ++chords;
        if (chord > still) {
            moving.push_back(chord);
        }
    }
    if (moving.empty() || static_cast<double>(moving.size()) < moving_rule.share * static_cast<double>(chords)) {
        return 0.0;
    }
    return upper_median(moving);
}

// Points per block: the fewest (1, 2, 3, 4, 6, 8, 12, ...) whose mean moves,
// while marking, far more from one block to the next than its noise.
template <class P>
std::uint64_t block_size(const P& p, double sigma, const Moving& moving_rule = MOVING_CHORDS) {
    std::uint64_t w = 1;
    while (w < MAX_BLOCK && 4 * w <= p.size()) {
        const double chord = moving_chord(p, w, sigma, moving_rule);
        const double lengthening = CHORD_NOISE * sigma;
        const double moved = std::sqrt(std::max(chord * chord - lengthening * lengthening, 0.0));
        if (moved >= BLOCK_STEP_TO_NOISE * sigma / std::sqrt(static_cast<double>(w))) {
            break;
        }
        w = w < 4 ? w + 1 : (w & (w - 1)) == 0 ? w + w / 2 : w / 3 * 4;
    }
    return w;
}

// The means of consecutive blocks of w points of a path (the last may be
// shorter), each summed from its first point to its last, computed where
// they are read. A sum over a whole block of a power of two points is
// multiplied by the exact inverse, which gives the quotient itself.
template <class P>
struct Blocks {
    P points;
    std::uint64_t w;
    double inverse = 0.0;   // 1 / w where w is a power of two, else 0

    Blocks(P p, std::uint64_t size) noexcept
        : points(p), w(size), inverse((size & (size - 1)) == 0 ? 1.0 / static_cast<double>(size) : 0.0) {}

    std::uint64_t size() const noexcept { return (points.size() + w - 1) / w; }
    double x(std::uint64_t b) const noexcept { return mean<&P::x>(b); }
    double y(std::uint64_t b) const noexcept { return mean<&P::y>(b); }

private:
    template <double (P::*coordinate)(std::uint64_t) const noexcept>
    double mean(std::uint64_t b) const noexcept {
        const std::uint64_t first = b * w, last = std::min(first + w, points.size());
        double sum = 0.0;
        for (std::uint64_t i = first; i < last; ++i) {
            sum += (points.*coordinate)(i);
        }
        return inverse != 0.0 && last - first == w ? sum * inverse : sum / static_cast<double>(last - first);
    }
};

// The same means, stored: the passes over every block step (steps,
// stretches, paces, contours) read each block several times, and a stored
// mean costs 16 / w bytes a point against w points summed again. A view of
// lists that outlive it.
struct BlockMeans {
    const double* mx;
    const double* my;
    std::uint64_t n;

    std::uint64_t size() const noexcept { return n; }
    double x(std::uint64_t b) const noexcept { return mx[b]; }
    double y(std::uint64_t b) const noexcept { return my[b]; }
    RASTERLOOM_ALWAYS_INLINE void prefetch(std::uint64_t b) const noexcept {   // as Points::prefetch
        const std::uint64_t at = b < n ? b : 0;
        platform::prefetch(mx + at);
        platform::prefetch(my + at);
    }
};

// Blocks of at least this many points have their means stored (16 / w
// bytes a point, in pages returned before the labels are written, so that
// they and the result never take memory at the same time).
inline constexpr std::uint64_t STORED_MEANS_MIN_BLOCK = 2;

// A bound on a squared step length v >= 0 in one byte: 0 for 0, else code
// c for the power of two 2^(c - STEP_CODE_BIAS) at least v and less than
// twice it (the lowest code for anything smaller, the highest for no bound
// at all). Normalised layers span about one unit, so their steps' squares
// lie far inside the range.
inline constexpr int STEP_CODE_BIAS = 240;

inline std::uint8_t step_code(double v) noexcept {
    if (!(v > 0.0)) {
        return 0;
    }
    // v < 2^e, e from the binary exponent (subnormals below 2^-1022).
    const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7FF);
    const int e = biased - 1022;
    return static_cast<std::uint8_t>(std::clamp(e + STEP_CODE_BIAS, 1, 255));
}

inline double step_bound(std::uint8_t code) noexcept {
    if (code == 255) {
        return std::numeric_limits<double>::infinity();
    }
    return code == 0 ? 0.0 : std::ldexp(1.0, static_cast<int>(code) - STEP_CODE_BIAS);
}

// The first index in [from, end) whose code is at least `lowest`, else end:
// sixteen codes at a time where SSE2 is there (most blocks hold no long step,
// and are passed over at the speed of reading their codes).
inline std::uint64_t next_code_at_least(const std::uint8_t* code, std::uint64_t from, std::uint64_t end,
                                        std::uint8_t lowest) noexcept {
    std::uint64_t i = from;
#if defined(RASTERLOOM_PAIRS_SSE2)
    const __m128i floor = _mm_set1_epi8(static_cast<char>(lowest));
    for (; i + 16 <= end; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + i));
        // v >= floor, byte by byte without sign, where max(v, floor) is v.
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v));
        if (hits != 0) {
            return i + static_cast<std::uint64_t>(std::countr_zero(static_cast<unsigned>(hits)));
        }
    }
#endif
    for (; i < end && code[i] < lowest; ++i) {
    }
    return i;
}

// One pass over the points of `blocks`: with `x` and `y`, every block mean,
// both coordinates summed in the same order as Blocks sums them (one
// division for the pair, none for a power of two); with `longest`, the
// code (step_code) of the longest step arriving at a point of each block,
// its squared length as dx * dx + dy * dy of the normalised points. A pass
// that looks for long steps then reads only the blocks where one may be.
template <class P>
void block_pass(const Blocks<P>& blocks, Buffer<double>* x, Buffer<double>* y, Buffer<std::uint8_t>* longest) {
    const std::uint64_t count = blocks.size(), w = blocks.w, n = blocks.points.size();
    const bool means = x != nullptr && y != nullptr;
    if (means) {
        *x = Buffer<double>(count);
        *y = Buffer<double>(count);
    }
    if (longest != nullptr) {
        *longest = Buffer<std::uint8_t>(count);
    }
    over_ranges(count, [&, points = blocks.points](parallel::IndexRange range) {
        const XYPair down1 = pair(points.down.first(), points.down.first());
        const XYPair down2 = pair(points.down.second(), points.down.second());
        const XYPair span1 = pair(points.span.first(), points.span.first());
        const XYPair span2 = pair(points.span.second(), points.span.second());
        const XYPair centre = pair(points.cx, points.cy);
        // points.x(i), points.y(i), operation for operation; a factor of 1
        // (the second factor of every scale but extreme ones) changes no
        // value, and is left out.
        const bool plain = points.down.second() == 1.0 && points.span.second() == 1.0;
        const XYPair inverse = pair(blocks.inverse, blocks.inverse);
        // The outputs through local pointers: a store of a byte may alias
        // anything, and would make the compiler load them again per block.
        double* const out_x = means ? x->data() : nullptr;
        double* const out_y = means ? y->data() : nullptr;
        std::uint8_t* const out_longest = longest != nullptr ? longest->data() : nullptr;
        auto sweep = [&](auto storing, auto tracking, auto unscaled) {
            constexpr bool store = decltype(storing)::value;
            constexpr bool track = decltype(tracking)::value;
            constexpr bool one_factor = decltype(unscaled)::value;
            const P local = points;
            auto at = [&](std::uint64_t i) RASTERLOOM_INLINE_LAMBDA {
                const XYPair v = pair(local.caller_x(i), local.caller_y(i));
                if constexpr (one_factor) {
                    return times(minus(times(v, down1), centre), span1);
                }
                const XYPair c = minus(times(times(v, down1), down2), centre);
                return times(times(c, span1), span2);
            };
            XYPair previous = at(range.start * w > 0 ? range.start * w - 1 : 0);
            // One block's points, first to last: its sum, and the longest step
            // arriving at one of them. Inlined into every loop that calls it,
            // so that what it reads stays in registers from block to block.
            auto one_block = [&](std::uint64_t first, std::uint64_t last, std::uint64_t b) RASTERLOOM_INLINE_LAMBDA {
                XYPair sum = pair(0.0, 0.0);
                double most = 0.0;
                for (std::uint64_t i = first; i < last; ++i) {
                    const XYPair v = at(i);
                    if constexpr (store) {
                        sum = plus(sum, v);
                    }
                    if constexpr (track) {
                        const XYPair d = minus(v, previous);
                        const XYPair d2 = times(d, d);
                        most = std::max(most, first_of(d2) + second_of(d2));
                        previous = v;
                    }
                }
                if constexpr (track) {
                    out_longest[b] = step_code(most);
                }
                return sum;
            };
            // The whole blocks first, their width known to the compiler where
            // it is one of the usual few (the loop over a block's points is
            // then unrolled), and the quotient's form chosen once.
            const std::uint64_t whole_end = std::max(range.start, std::min(range.end, n / w));
            auto whole_blocks = [&](auto fixed_width) {
                constexpr std::uint64_t fixed = decltype(fixed_width)::value;
                const std::uint64_t width = fixed > 0 ? fixed : w;
                const double in_block = static_cast<double>(width);
                const bool exact_inverse = blocks.inverse != 0.0;
                for (std::uint64_t b = range.start; b < whole_end; ++b) {
                    const XYPair sum = one_block(b * width, b * width + width, b);
                    if constexpr (store) {
                        const XYPair mean = exact_inverse ? times(sum, inverse) : over(sum, pair(in_block, in_block));
                        out_x[b] = first_of(mean);
                        out_y[b] = second_of(mean);
                    }
                }
            };
            switch (w) {
            case 1: whole_blocks(std::integral_constant<std::uint64_t, 1>{}); break;
            case 2: whole_blocks(std::integral_constant<std::uint64_t, 2>{}); break;
            case 3: whole_blocks(std::integral_constant<std::uint64_t, 3>{}); break;
            case 4: whole_blocks(std::integral_constant<std::uint64_t, 4>{}); break;
            default: whole_blocks(std::integral_constant<std::uint64_t, 0>{}); break;
            }
            // The last block, shorter than the others.
            for (std::uint64_t b = whole_end; b < range.end; ++b) {
                const std::uint64_t first = b * w, last = std::min(first + w, n);
                const XYPair sum = one_block(first, last, b);
                if constexpr (store) {
                    const double in_block = static_cast<double>(last - first);
                    const XYPair mean = blocks.inverse != 0.0 && last - first == w
                                            ? times(sum, inverse)
                                            : over(sum, pair(in_block, in_block));
                    out_x[b] = first_of(mean);
                    out_y[b] = second_of(mean);
                }
            }
        };
        auto sweep_scaled = [&](auto storing, auto tracking) {
            if (plain) {
                sweep(storing, tracking, std::true_type{});
            } else {
                sweep(storing, tracking, std::false_type{});
            }
        };
        if (means && longest != nullptr) {
            sweep_scaled(std::true_type{}, std::true_type{});
        } else if (means) {
            sweep_scaled(std::true_type{}, std::false_type{});
        } else if (longest != nullptr) {
            sweep_scaled(std::false_type{}, std::true_type{});
        }
        return 0;
    });
}

}  // namespace rasterloom::layers
