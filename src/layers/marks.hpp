// Scan vectors: the straight stretches that the laser marks, each found
// from its own points.
//
// A mark runs along one hatch direction in one sense at an even pace. The
// stretches of block steps along a direction are cut wherever the pace
// leaves the stretch's own for long enough to matter (a jump along the line
// across a hole, a creeping wait, the single long step over a gap in a log
// of laser-on samples), and pieces that noise cut apart are joined again
// where the path between them kept the pace. A piece is a mark when it moves
// at its direction's marking pace and the path does not run on at that pace
// into another direction at either end (the edge of a contour does; a scan
// vector ends in a stop, a jump, a turn-around or a gap). Where the log has
// the laser's state, steps with the laser off are on no mark.
//
// A mark's points are then found one by one: from the inside of the mark
// outwards, as long as a point lies on the motion fitted to the mark's end
// (across and along the line, within a few noise widths), so that the
// turn-arounds, jumps, run-ups and waits around it stay out of it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "layers/analysis.hpp"

namespace rasterloom::layers {

// A run of block steps all faster (or all slower) than this factor of the
// stretch's pace ends a mark when it gains (or loses) more than PACE_BREAK
// steps' worth of distance against that pace; single noisy steps never do.
inline constexpr double PACE_BAND = 1.3;
inline constexpr double PACE_BREAK = 1.5;
// Pieces this many block steps apart at most are joined when the path
// between them kept their pace.
inline constexpr std::uint64_t JOIN_STEPS = 2;
// A mark moves within this factor of its direction's marking pace (the
// median pace of the direction's block steps on pieces): faster pieces are
// jumps, slower ones creeping waits.
inline constexpr double MARK_PACE_SPREAD = 2.0;
// A mark has at least this many block steps.
inline constexpr std::uint64_t MARK_STEPS = 2;
// The edge of a contour: the path runs on at its pace without turning back
// along the line (see runs_on).
inline constexpr std::uint64_t CONTOUR_STEPS = 3;
// The run-on that makes a contour: CONTOUR_SHARE of the mark's length, or
// CONTOUR_SPACINGS of its direction's line spacing where that is less.
inline constexpr double CONTOUR_SHARE = 0.5;
inline constexpr double CONTOUR_SPACINGS = 4.0;
inline constexpr double CONTOUR_STEP_PACE = 1.6;
// A block step around a corner is shorter than the pace: down to this
// factor of it.
inline constexpr double CONTOUR_CORNER = 2.5;
inline constexpr double CONTOUR_PACE = 1.25;
// A point lies on a mark when it is within this many noise widths (plus a
// few rounding steps) of the motion fitted to the mark's end; a mark ends
// before two points in a row that do not.
inline constexpr double ON_MARK = 4.0;
inline constexpr double ON_MARK_ROUNDING = 8.0;

struct Mark {
    std::uint32_t group;
    std::int32_t sense;          // +1 or -1 along v
    std::uint64_t first, last;   // block steps [first, last): block points first .. last
    double pace;                 // mean advance of a block step
    double length;               // along the line, first to last block point
    std::uint64_t start = 0, end = 0;   // its points [start, end)
};

using Marks = List<Mark>;

// The caller's laser state, where the log has it: one byte per caller point,
// nonzero where the laser is on.
// With `cuts`, the path is also cut wherever positions that are not finite
// lie between two finite points (a log's marker of the laser off, turned
// into NaN): no mark runs across them, as across the laser off.
struct Laser {
    const std::uint8_t* on = nullptr;
    bool cuts = false;

    explicit operator bool() const noexcept { return on != nullptr; }
    // Whether anything (the state or a cut) can end a mark.
    bool any() const noexcept { return on != nullptr || cuts; }
    template <class P>
    bool at(const P& points, std::uint64_t i) const noexcept {
        return on == nullptr || on[points.source(i)] != 0;
    }
    // Whether the path is cut between finite points i - 1 and i.
    template <class P>
    bool cut_before(const P& points, std::uint64_t i) const noexcept {
        return cuts && i > 0 && points.source(i) != points.source(i - 1) + 1;
    }
};

// Steps with a point of the laser off in either block are on no line.
inline void drop_laser_off_steps(List<std::int8_t>& labels, const List<std::uint8_t>& block_on) {
    if (block_on.empty()) {
        return;
    }
    for (std::uint64_t k = 0; k < labels.size(); ++k) {
        if (!(block_on[k] && block_on[k + 1])) {
            labels[k] = -1;
        }
    }
}

// The median of PACE_SAMPLES of the n values value(0 .. n - 1), evenly
// spaced where there are more (the pace that a stretch is cut against needs
// no more), all of them where there are fewer; 0 for none.
inline constexpr std::size_t PACE_SAMPLES = 15;

template <class Value>
double median_of(std::uint64_t n, const Value& value) {
    std::array<double, PACE_SAMPLES> kept;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, PACE_SAMPLES));
    for (std::size_t i = 0; i < count; ++i) {
        kept[i] = value(n <= PACE_SAMPLES ? i : i * (n - 1) / (PACE_SAMPLES - 1));
    }
    // Sorted in place: for so few values an insertion sort beats a
    // selection, and no list is allocated.
    for (std::size_t i = 1; i < count; ++i) {
        const double v = kept[i];
        std::size_t j = i;
        for (; j > 0 && v < kept[j - 1]; --j) {
            kept[j] = kept[j - 1];
        }
        kept[j] = v;
    }
    return count > 0 ? kept[count / 2] : 0.0;
}

// The pieces of a stretch at an even pace: a run of steps that gains or
// loses too much distance against the stretch's pace is a piece of its own.
// One pass over the stretch's steps after its pace: each step's advance is
// computed where it is read, once, and the pieces' sums (in path order,
// from 0) are carried along.
template <class B>
void pieces_of(const Stretch& s, const B& blocks, const Turn& t, Marks& out) {
    if (s.steps() <= 2) {
        // Too short to split (most such stretches are a step or two that
        // noise or a curve laid along a direction): its mean pace.
        const double dv = along(t, blocks.x(s.last) - blocks.x(s.first), blocks.y(s.last) - blocks.y(s.first));
        out.push_back(Mark{s.group, s.sense, s.first, s.last, std::fabs(dv) / static_cast<double>(s.steps()), 0.0});
        return;
    }
    // The advance along t of step k of the stretch.
    const std::uint64_t first = s.first, n = s.steps();
    auto advance = [&](std::uint64_t k) {
        const std::uint64_t b = first + k;
        return std::fabs(along(t, blocks.x(b + 1) - blocks.x(b), blocks.y(b + 1) - blocks.y(b)));
    };
    const double pace = median_of(n, advance);
    // A piece's pace: the mean advance of its steps, all at an even pace.
    auto emit = [&](std::uint64_t a, std::uint64_t b, double sum) {
        if (b > a) {
            out.push_back(Mark{s.group, s.sense, first + a, first + b, sum / static_cast<double>(b - a), 0.0});
        }
    };
    const double fast = PACE_BAND * pace;
    auto kind_of = [&](double v) { return v > fast ? 1 : v * PACE_BAND < pace ? -1 : 0; };
    // The steps in order, each block point read once: the advance of step
    // k from the point before, carried.
    double x0 = blocks.x(first), y0 = blocks.y(first);
    auto next_advance = [&](std::uint64_t k) {
        const double x1 = blocks.x(first + k + 1), y1 = blocks.y(first + k + 1);
        const double v = std::fabs(along(t, x1 - x0, y1 - y0));
        x0 = x1, y0 = y1;
        return v;
    };
    std::uint64_t piece = 0, k = 0;
    double sum = 0.0;   // the advances of [piece, k)
    double v = next_advance(0);   // of step k
    while (k < n) {
        const int kind = kind_of(v);
        if (kind == 0) {
            sum += v;
            if (++k < n) {
                v = next_advance(k);
            }
            continue;
        }
        // The run of steps of this kind, [k, e): its own sum, and the
        // piece's carried through it.
        std::uint64_t e = k;
        double strayed = 0.0, run = 0.0, through = sum;
        while (true) {
            strayed += std::fabs(v - pace);
            run += v;
            through += v;
            if (++e == n) {
                break;
            }
            v = next_advance(e);
            if (kind_of(v) != kind) {
                break;
            }
        }
        if (strayed >= PACE_BREAK * pace) {
            // The run is a piece of its own (a jump, a wait, or the mark
            // itself beside a longer jump).
            emit(piece, k, sum);
            emit(k, e, run);
            piece = e;
            sum = 0.0;
        } else {
            sum = through;
        }
        k = e;
    }
    emit(piece, n, sum);
}

// The pace at which the steps of pieces, summed in order of pace, first
// pass half of them (0 for no steps): the same value in every such order,
// found by selection instead of a sort of all the paces. Reorders `all`.
struct PacedSteps {
    double pace;
    std::uint64_t steps;
};

inline double median_pace(std::vector<PacedSteps>& all) {
    std::uint64_t total = 0;
    for (const PacedSteps& p : all) {
        total += p.steps;
    }
    auto by_pace = [](const PacedSteps& a, const PacedSteps& b) { return a.pace < b.pace; };
    // The answer lies in [lo, hi); `seen` counts the steps of the paces
    // before lo, at most half of all.
    std::size_t lo = 0, hi = all.size();
    std::uint64_t seen = 0;
    while (hi > lo) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto at = [&all](std::size_t k) { return all.begin() + static_cast<std::ptrdiff_t>(k); };
        std::nth_element(at(lo), at(mid), at(hi), by_pace);
        std::uint64_t before = seen;   // ... and of those of lo .. mid - 1
        for (std::size_t k = lo; k < mid; ++k) {
            before += all[k].steps;
        }
        const std::uint64_t through = before + all[mid].steps;
        if (2 * through <= total) {
            seen = through, lo = mid + 1;
        } else if (2 * before <= total) {
            return all[mid].pace;   // the greatest of lo .. mid passes half
        } else {
            hi = mid;
        }
    }
    return 0.0;
}

// Joins pieces of one direction and sense that lie at most JOIN_STEPS block
// steps apart where the path between them kept their pace along the line,
// stayed on it and kept the laser on (where it is known): a step that noise
// threw off the line, or gave to another direction, swallowed.
template <class B>
Marks join_pieces(const Marks& pieces, const B& blocks, std::span<const Turn> turns, double noise,
                  const List<std::uint8_t>& block_on) {
    Marks out;
    const double floor = noise * std::sqrt(2.0);
    auto joins = [&](const Mark& a, const Mark& m) {
        const std::uint64_t gap = m.first - a.last;
        const bool even = std::max(a.pace, m.pace) <= PACE_BAND * std::min(a.pace, m.pace);
        if (!(a.group == m.group && a.sense == m.sense && gap >= 1 && gap <= JOIN_STEPS && even)) {
            return false;
        }
        for (std::uint64_t b = a.last; b <= m.first && !block_on.empty(); ++b) {
            if (!block_on[b]) {
                return false;
            }
        }
        const Turn& t = turns[a.group];
        const double dx = blocks.x(m.first) - blocks.x(a.last), dy = blocks.y(m.first) - blocks.y(a.last);
        const double dv = along(t, dx, dy) * static_cast<double>(a.sense);
        const double du = std::fabs(across(t, dx, dy));
        const double pace = std::max(a.pace, m.pace), expected = static_cast<double>(gap) * pace;
        return std::fabs(dv - expected) <= 0.5 * expected + 2.0 * STRAY * floor &&
               du <= TILT * std::fabs(dv) + 2.0 * STRAY * floor;
    };
    for (const Mark& m : pieces) {
        // The pieces that may lie between m and the one it continues are
        // within the gap, so at most JOIN_STEPS of them.
        bool joined = false;
        for (std::size_t back = 1; back <= JOIN_STEPS + 1 && back <= out.size() && !joined; ++back) {
            Mark& a = out[out.size() - back];
            if (!joins(a, m)) {
                continue;
            }
            // The joined pace: weighted by steps.
            const double sa = static_cast<double>(a.last - a.first), sm = static_cast<double>(m.last - m.first);
            a.pace = (a.pace * sa + m.pace * sm) / (sa + sm);
            a.last = m.last;
            out.resize(out.size() - (back - 1));
            joined = true;
        }
        if (!joined) {
            out.push_back(m);
        }
    }
    return out;
}

// Whether the path runs on from block point `from` (forwards, or backwards
// with step -1) at the mark's pace, every step at most CONTOUR_STEP_PACE
// times it and at least 1 / CONTOUR_CORNER of it, their mean within
// CONTOUR_PACE of it, for at least CONTOUR_STEPS steps
// and `reach`, without turning back along the mark's direction and with the
// laser on where it is known. A turn-around turns back within about two
// line spacings; a contour runs on.
template <class B>
bool runs_on(const Analysis& an, const B& blocks, const List<std::uint8_t>& block_on, std::uint64_t from,
             int step, const Mark& m, double reach) {
    const std::int8_t back = static_cast<std::int8_t>(2 * m.group + (m.sense > 0 ? 0 : 1));
    const std::uint64_t steps = an.labels.size();
    const double needed = std::max(static_cast<double>(CONTOUR_STEPS) * m.pace, reach);
    std::uint64_t b = from, count = 0;
    double run = 0.0;
    while (run < needed || count < CONTOUR_STEPS) {
        // The step between block points b and b + step.
        if (step > 0 ? b >= steps : b == 0) {
            return false;
        }
        const std::uint64_t k = step > 0 ? b : b - 1;
        const std::uint64_t next = step > 0 ? b + 1 : b - 1;
        if (an.labels[k] == back || (!block_on.empty() && !(block_on[k] && block_on[k + 1]))) {
            return false;
        }
        const double dx = blocks.x(next) - blocks.x(b), dy = blocks.y(next) - blocks.y(b);
        const double length = std::sqrt(dx * dx + dy * dy);
        if (!(length * CONTOUR_CORNER >= m.pace && length <= CONTOUR_STEP_PACE * m.pace)) {
            return false;
        }
        run += length;
        ++count;
        b = next;
    }
    const double pace = run / static_cast<double>(count);
    return pace * CONTOUR_PACE >= m.pace && pace <= CONTOUR_PACE * m.pace;
}

// Whether every point of block b has the laser on.
template <class P>
List<std::uint8_t> blocks_on(const P& points, std::uint64_t w, Laser laser) {
    List<std::uint8_t> on;
    if (!laser.any()) {
        return on;
    }
    const std::uint64_t n = points.size();
    on.assign((n + w - 1) / w, 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        // A cut before a point leaves its block off, so that no step runs
        // across it.
        const bool lit = laser.at(points, i) && !laser.cut_before(points, i);
        on[i / w] = static_cast<std::uint8_t>(on[i / w] & (lit ? 1 : 0));
    }
    return on;
}

// The marks of several runs, one run after another.
inline Marks concatenated(std::vector<Marks>&& parts) {
    Marks all = std::move(parts.front());
    for (std::size_t k = 1; k < parts.size(); ++k) {
        all.insert(all.end(), parts[k].begin(), parts[k].end());
    }
    return all;
}

// The marks of `all` (in path order, over `steps` block steps) that
// `keep(mark)` keeps, with what it set in them, in order: on the pool in
// runs cut where the path's ranges are.
template <class Keep>
Marks kept_marks(const Marks& all, std::uint64_t steps, Keep&& keep) {
    return concatenated(over_items(
        std::span<const Mark>(all), steps, [](const Mark& m) { return m.first; },
        [&](std::span<const Mark> some) {
            Marks out;
            for (Mark m : some) {
                if (keep(m)) {
                    out.push_back(m);
                }
            }
            return out;
        }));
}

// The marks of the labelled steps, in path order.
template <class B>
Marks find_marks(const Analysis& an, const B& blocks, const List<std::uint8_t>& block_on,
                 std::vector<double>& marking) {
    const Stretches stretches = find_stretches(blocks, an.turns, an.labels);
    std::vector<Marks> parts = over_items(
        std::span<const Stretch>(stretches), an.labels.size(), [](const Stretch& s) { return s.first; },
        [&](std::span<const Stretch> some) {
            Marks out;
            for (const Stretch& s : some) {
                pieces_of(s, blocks, an.turns[s.group], out);
            }
            return out;
        });
    Marks pieces = concatenated(std::move(parts));
    pieces = join_pieces(pieces, blocks, an.turns, an.block_noise, block_on);
    // The marking pace of every direction: the median pace over its block
    // steps on pieces (most of a layer's time is spent marking).
    marking.assign(an.angles.size(), 0.0);
    for (std::size_t g = 0; g < marking.size(); ++g) {
        std::vector<PacedSteps> all;
        for (const Mark& m : pieces) {
            if (m.group == g) {
                all.push_back({m.pace, m.last - m.first});
            }
        }
        marking[g] = median_pace(all);
    }
    const double floor = an.block_noise * std::sqrt(2.0);
    const Marks candidates = kept_marks(pieces, an.labels.size(), [&](const Mark& m) {
        const double usual = marking[m.group];
        // A path that stands still is no mark, however exact its points.
        if (m.last - m.first < MARK_STEPS || !(m.pace > 0.0) || !(m.pace <= MARK_PACE_SPREAD * usual) ||
            !(m.pace * MARK_PACE_SPREAD >= usual)) {
            return false;
        }
        // Each step may lean by the noise; the whole piece runs along its
        // direction within the tilt (a contour's edge a few degrees off the
        // hatch is no mark).
        const Turn& t = an.turns[m.group];
        const double dx = blocks.x(m.last) - blocks.x(m.first), dy = blocks.y(m.last) - blocks.y(m.first);
        return std::fabs(across(t, dx, dy)) <= TILT * std::fabs(along(t, dx, dy)) + 2.0 * STRAY * floor;
    });
    // The usual spacing of every direction's lines: the median distance
    // across them between consecutive candidates of one direction.
    std::vector<double> spacing(an.angles.size(), std::numeric_limits<double>::infinity());
    for (std::size_t g = 0; g < spacing.size(); ++g) {
        List<double> gaps;
        double previous = std::numeric_limits<double>::quiet_NaN();
        for (const Mark& m : candidates) {
            if (m.group != g) {
                continue;
            }
            const double u = across(an.turns[g], blocks.x((m.first + m.last) / 2), blocks.y((m.first + m.last) / 2));
            const double gap = std::fabs(u - previous);
            if (gap > 0.0) {
                gaps.push_back(gap);
            }
            previous = u;
        }
        if (!gaps.empty()) {
            spacing[g] = upper_median(gaps);
        }
    }
    return kept_marks(candidates, an.labels.size(), [&](Mark& m) {
        const Turn& t = an.turns[m.group];
        m.length = std::fabs(along(t, blocks.x(m.last) - blocks.x(m.first), blocks.y(m.last) - blocks.y(m.first)));
        const double reach = std::min(CONTOUR_SHARE * m.length, CONTOUR_SPACINGS * spacing[m.group]);
        return !runs_on(an, blocks, block_on, m.last, 1, m, reach) && !runs_on(an, blocks, block_on, m.first, -1, m, reach);
    });
}

// A straight motion fitted to points [a, b) of a mark: across the line a
// constant, along it linear in the index.
struct Motion {
    double u, v0, dv;
    std::uint64_t origin;
};

template <class P>
Motion fit_motion(const P& points, const Turn& t, std::uint64_t a, std::uint64_t b) {
    const double count = static_cast<double>(b - a);
    const double mid = 0.5 * (count - 1.0);
    double su = 0.0, sv = 0.0, svi = 0.0, sii = 0.0;
    for (std::uint64_t i = a; i < b; ++i) {
        const double x = points.x(i), y = points.y(i);
        const double di = static_cast<double>(i - a) - mid;
        const double v = along(t, x, y);
        su += across(t, x, y);
        sv += v;
        svi += v * di;
        sii += di * di;
    }
    const double slope = sii > 0.0 ? svi / sii : 0.0;
    return Motion{su / count, sv / count - slope * mid, slope, a};
}

// The points of every mark, from the inside of the mark outwards while they
// lie on its fitted motion; never over the points of the mark before it.
//
// A mark reaches back at most two blocks before its first and on at most
// three after its last, so a mark that begins five blocks or more after the
// one before it ends cannot meet that one's points: the marks are cut into
// runs at such marks, and the runs are found on the pool, each from a
// clean start, with the same points as one after another.
inline constexpr std::uint64_t MARK_REACH_BACK = 2, MARK_REACH_ON = 3;

template <class P>
void mark_points(const Analysis& an, const P& points, Marks& marks, Laser laser) {
    const std::uint64_t w = an.block, n = an.frame.n;
    const double tolerance = ON_MARK * an.noise + ON_MARK_ROUNDING * an.frame.rounding;
    // Points fitted at either end: a few blocks' worth.
    const std::uint64_t fitted = std::max<std::uint64_t>(4 * w, 8);
    auto run_of_marks = [&](parallel::IndexRange run) {
        std::uint64_t previous_end = 0;
        for (std::size_t k = run.start; k < run.end; ++k) {
            Mark& m = marks[k];
            const Turn& t = an.turns[m.group];
            // The inside: the blocks after the first and before the last.
            std::uint64_t a = std::min((m.first + 1) * w, n), b = std::min(m.last * w, n);
            a = std::max(a, previous_end);
            if (b <= a + 1) {
                a = std::max(m.first * w + w / 2, previous_end);
                b = std::max(std::min(m.last * w + w / 2 + 1, n), a);
            }
            auto on = [&](const Motion& f, std::uint64_t i) {
                const double x = points.x(i), y = points.y(i);
                const double v = f.v0 + f.dv * (static_cast<double>(i) - static_cast<double>(f.origin));
                return laser.at(points, i) && std::fabs(across(t, x, y) - f.u) <= tolerance &&
                       std::fabs(along(t, x, y) - v) <= tolerance;
            };
            const Motion head = fit_motion(points, t, a, std::min(b, a + fitted));
            const std::uint64_t lowest =
                std::max(previous_end, m.first >= MARK_REACH_BACK ? (m.first - MARK_REACH_BACK) * w : 0);
            // A single point off the motion may be noise: two in a row end it.
            // Never across a cut of the path.
            std::uint64_t start = a;
            while (start > lowest && !laser.cut_before(points, start) &&
                   (on(head, start - 1) ||
                    (start - 1 > lowest && !laser.cut_before(points, start - 1) && on(head, start - 2)))) {
                --start;
            }
            const Motion tail = fit_motion(points, t, b - std::min(b - a, fitted), b);
            const std::uint64_t highest = std::min((m.last + MARK_REACH_ON) * w, n);
            std::uint64_t end = b;
            while (end < highest && !laser.cut_before(points, end) &&
                   (on(tail, end) || (end + 1 < highest && !laser.cut_before(points, end + 1) && on(tail, end + 1)))) {
                ++end;
            }
            m.start = start;
            m.end = end;
            previous_end = end;
        }
        return 0;
    };
    // Runs that start near the pool's ranges of the points, each at a mark
    // clear of the one before it.
    auto clear = [&](std::size_t k) {
        return marks[k].first >= marks[k - 1].last + MARK_REACH_BACK + MARK_REACH_ON;
    };
    std::vector<parallel::IndexRange> runs;
    std::size_t begin = 0;
    const std::vector<parallel::IndexRange> ranges = pass_ranges(n);
    for (std::size_t j = 1; j < ranges.size(); ++j) {
        const parallel::IndexRange& r = ranges[j];
        std::size_t k = static_cast<std::size_t>(
            std::partition_point(marks.begin(), marks.end(), [&](const Mark& m) { return m.first * w < r.start; }) -
            marks.begin());
        k = std::max<std::size_t>(k, begin + 1);
        while (k < marks.size() && !clear(k)) {
            ++k;
        }
        if (k < marks.size()) {
            runs.push_back({begin, k});
            begin = k;
        }
    }
    runs.push_back({begin, marks.size()});
    if (runs.size() == 1) {
        run_of_marks(runs.front());
        return;
    }
    parallel::ordered_parallel_map(std::move(runs), run_of_marks);
}

// Short vectors between gaps. Where the log has gaps (the single long steps
// of a log of laser-on samples) or the laser's state, a vector too short for
// the blocks to find (the blocks at its ends straddle the gaps or the
// laser's edges) lies alone between two of them: a run of points between
// gaps and laser edges that no mark holds is a vector when it runs straight
// along a direction, within the tilt and the noise, at about its marking
// pace.
inline constexpr double GAP_PACES = 3.0;        // a gap: this many marking steps
inline constexpr double GAP_NOISE = 8.0;        // and this many noise widths
inline constexpr std::uint64_t SHORT_MARK_POINTS = 5;

template <class P>
void add_short_marks(const Analysis& an, const P& points, const std::vector<double>& marking, Laser laser,
                     const Buffer<std::uint8_t>& longest, Marks& marks) {
    const std::uint64_t n = an.frame.n;
    if (an.block == 1 || n < SHORT_MARK_POINTS || marking.empty()) {
        return;   // single points: the blocks find every vector
    }
    const double w = static_cast<double>(an.block);
    const double fastest = *std::max_element(marking.begin(), marking.end()) / w;
    const double gap = std::max(GAP_PACES * fastest, GAP_NOISE * an.noise);
    const double tolerance = ON_MARK * an.noise + ON_MARK_ROUNDING * an.frame.rounding;
    Marks found;
    std::size_t next_mark = 0;
    std::uint64_t start = 0;
    auto consider = [&](std::uint64_t a, std::uint64_t b) {   // points [a, b)
        while (next_mark < marks.size() && marks[next_mark].end <= a) {
            ++next_mark;
        }
        if (b - a < SHORT_MARK_POINTS || (next_mark < marks.size() && marks[next_mark].start < b)) {
            return;
        }
        for (std::uint64_t i = a; i < b; ++i) {
            if (!laser.at(points, i)) {
                return;
            }
        }
        for (std::size_t g = 0; g < an.turns.size(); ++g) {
            const Turn& t = an.turns[g];
            const double dv = along(t, points.x(b - 1), points.y(b - 1)) - along(t, points.x(a), points.y(a));
            const double pace = std::fabs(dv) / static_cast<double>(b - a - 1), usual = marking[g] / w;
            if (!(pace * MARK_PACE_SPREAD >= usual && pace <= MARK_PACE_SPREAD * usual)) {
                continue;
            }
            const Motion f = fit_motion(points, t, a, b);
            bool straight = true;
            for (std::uint64_t i = a; i < b && straight; ++i) {
                const double x = points.x(i), y = points.y(i);
                const double v = f.v0 + f.dv * static_cast<double>(i - a);
                straight = std::fabs(across(t, x, y) - f.u) <= tolerance + TILT * std::fabs(dv) &&
                           std::fabs(along(t, x, y) - v) <= tolerance;
            }
            if (straight) {
                Mark m{static_cast<std::uint32_t>(g), dv > 0.0 ? 1 : -1, 0, 0, pace * w, std::fabs(dv)};
                m.start = a;
                m.end = b;
                found.push_back(m);
                return;
            }
        }
    };
    // Runs end at gaps and, where the laser's state is known, at its edges.
    // Only the blocks whose longest step may be a gap, or where the laser
    // may change, are read point by point; the steps are the same.
    const double gap_sq = gap * gap;
    const std::uint64_t w_points = an.block;
    // The bounds grow with their codes: the lowest code whose bound may be
    // a gap.
    int lowest_read = 0;
    while (lowest_read < 255 && !(step_bound(static_cast<std::uint8_t>(lowest_read)) > gap_sq)) {
        ++lowest_read;
    }
    std::vector<List<std::uint64_t>> cuts = over_ranges(longest.size(), [&](parallel::IndexRange range) {
        // What the loop reads, held in locals: a push onto the list below
        // could change anything reached through a reference, and every
        // block would read them again.
        const P local = points;
        const Laser state = laser;
        const std::uint8_t* const code = longest.data();
        const std::uint64_t width = w_points, count = n;
        const auto lowest = static_cast<std::uint8_t>(lowest_read);
        List<std::uint64_t> out;   // points with a gap or a laser edge before them
        for (std::uint64_t b = range.start; b < range.end; ++b) {
            if (!state.any()) {
                b = next_code_at_least(code, b, range.end, lowest);
                if (b == range.end) {
                    break;
                }
            }
            const std::uint64_t first = b * width, last = std::min(first + width, count);
            bool read = code[b] >= lowest;
            if (state.any() && !read) {
                const bool on = state.at(local, first > 0 ? first - 1 : 0);
                for (std::uint64_t i = first; i < last && !read; ++i) {
                    read = state.at(local, i) != on || state.cut_before(local, i);
                }
            }
            if (!read) {
                continue;
            }
            // Each point read once, the one before carried along.
            const std::uint64_t from = std::max<std::uint64_t>(first, 1);
            double px = from < last ? local.x(from - 1) : 0.0, py = from < last ? local.y(from - 1) : 0.0;
            for (std::uint64_t i = from; i < last; ++i) {
                const double x = local.x(i), y = local.y(i);
                const double dx = x - px, dy = y - py;
                px = x, py = y;
                if (dx * dx + dy * dy > gap_sq || (state && state.at(local, i - 1) != state.at(local, i)) ||
                    state.cut_before(local, i)) {
                    out.push_back(i);
                }
            }
        }
        return out;
    });
    for (const List<std::uint64_t>& part : cuts) {
        for (const std::uint64_t i : part) {
            consider(start, i);
            start = i;
        }
    }
    consider(start, n);
    if (found.empty()) {
        return;
    }
    Marks all;
    all.reserve(marks.size() + found.size());
    std::merge(marks.begin(), marks.end(), found.begin(), found.end(), std::back_inserter(all),
               [](const Mark& a, const Mark& b) { return a.start < b.start; });
    marks = std::move(all);
}

// Marks, directions and their points; nothing when the path has no
// direction. Directions holding too little of the marked length are dropped
// as the neighbour-based analysis drops them.
template <class P>
std::optional<std::pair<Analysis, Marks>> analyse_marks(Frame frame, const P& points,
                                                        std::optional<double> angle_deg, Laser laser) {
    Analysis an = measure(std::move(frame), points, true);
    Marks marks;
    std::vector<double> marking;
    bool found = false;
    auto find = [&](const auto& blocks) {
        found = directions_and_steps(an, blocks, angle_deg);
        end_phase("steps");
        if (!found) {
            return;
        }
        const List<std::uint8_t> block_on = blocks_on(points, an.block, laser);
        drop_laser_off_steps(an.labels, block_on);
        end_phase("laser");
        marks = find_marks(an, blocks, block_on, marking);
        end_phase("marks");
        if (an.angles.size() < 2) {
            return;
        }
        std::vector<double> held(an.angles.size(), 0.0);
        for (const Mark& m : marks) {
            held[m.group] += m.length;
        }
        const std::vector<std::size_t> keep = directions_to_keep(an, held);
        if (!keep.empty() && keep.size() < held.size()) {
            relabel_steps(an, blocks, keep);
            drop_laser_off_steps(an.labels, block_on);
            end_phase("steps");
            marks = find_marks(an, blocks, block_on, marking);
            end_phase("marks");
        }
    };
    // The longest step into every block, kept for the short vectors' search
    // for gaps.
    Buffer<std::uint8_t> longest;
    if (an.block == 1) {
        find(points);
    } else if (const Blocks<P> blocks{points, an.block}; an.block < STORED_MEANS_MIN_BLOCK) {
        block_pass(blocks, nullptr, nullptr, &longest);
        end_phase("block means");
        find(blocks);
    } else {
        Buffer<double> x, y;
        block_pass(blocks, &x, &y, &longest);
        end_phase("block means");
        find(BlockMeans{x.data(), y.data(), x.size()});
    }
    if (!found) {
        return std::nullopt;
    }
    mark_points(an, points, marks, laser);
    end_phase("mark points");
    add_short_marks(an, points, marking, laser, longest, marks);
    end_phase("short marks");
    return std::make_pair(std::move(an), std::move(marks));
}

}  // namespace rasterloom::layers
