// The phases of the layer pipeline: the arithmetic it shares with its
// reference (Python's modulo, exact powers of two), the directions, and the
// numbering of every line of a meander with the module's convention.
#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "layers/analysis.hpp"
#include "layers/blocks.hpp"
#include "layers/directions.hpp"
#include "layers/frame.hpp"
#include "layers/marks.hpp"
#include "layers/pipeline.hpp"
#include "layers/stretches.hpp"

namespace rasterloom::layers {
namespace {

TEST(LayerArithmetic, ModuloAndPowersOfTwoAreThoseOfTheReference) {
    // Python's float modulo takes the divisor's sign, also for zeros.
    EXPECT_EQ(python_mod(-1.0, 180.0), 179.0);
    EXPECT_EQ(python_mod(361.0, 180.0), 1.0);
    EXPECT_EQ(python_mod(-720.0, 180.0), 0.0);
    EXPECT_FALSE(std::signbit(python_mod(-0.0, 180.0)));
    EXPECT_TRUE(std::signbit(python_mod(1.0, -1.0)));
    // One or two products with powers of two round once, as ldexp does,
    // also into and out of the subnormals and for exponents beyond one
    // double's range.
    const double values[] = {1.0, -3.0000000000000004, 0x1.fffffffffffffp+1023, 5e-324, 3e-310,
                             1e-300, 0.1, -7.5e307};
    for (int k : {-2098, -1200, -1074, -1023, -1022, -60, -1, 0, 1, 52, 1023, 1024, 1500, 2098}) {
        const Scale scale(k);
        for (double x : values) {
            EXPECT_EQ(scale(x), std::ldexp(x, k)) << x << " * 2^" << k;
        }
    }
}

// The element found digit by digit is nth_element's, whatever the values:
// ties, zeros, tiny and huge ones, few distinct ones, and negative ones
// (taken by nth_element itself).
TEST(LayerArithmetic, SelectedElementIsThatOfTheSortedValues) {
    std::mt19937_64 random(11);
    std::lognormal_distribution<double> spread(0.0, 4.0);
    std::uniform_int_distribution<int> few(0, 5);
    auto fill = [&](int kind, std::size_t n) {
        List<double> v(n);
        for (double& x : v) {
            switch (kind) {
                case 0: x = spread(random); break;
                case 1: x = static_cast<double>(few(random)) * 0.25; break;
                case 2: x = few(random) == 0 ? 0.0 : spread(random) * 1e-310; break;   // subnormal
                default: x = spread(random) - 1.0; break;                              // negative too
            }
        }
        return v;
    };
    for (int kind = 0; kind < 4; ++kind) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{5000},
                                    std::size_t{32768}}) {
            const List<double> values = fill(kind, n);
            for (const std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
                List<double> sorted = values, selected = values;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::bit_cast<std::uint64_t>(select_element(selected, k)),
                          std::bit_cast<std::uint64_t>(sorted[k]))
                    << kind << " " << n << " " << k;
            }
        }
    }
}

// The search for blocks that may hold a gap finds the first code at or
// above the floor as a plain scan does: at every offset and end around the
// sixteen codes read at once, codes above 127 (compared without sign), a
// floor of 0 and of 255.
TEST(LayerArithmetic, NextLongStepIsThatOfAPlainScan) {
    std::mt19937_64 random(9);
    std::vector<std::uint8_t> code(100);
    for (int trial = 0; trial < 200; ++trial) {
        for (std::uint8_t& c : code) {
            c = static_cast<std::uint8_t>(random() % (trial % 2 == 0 ? 256 : 40));
        }
        const auto lowest = static_cast<std::uint8_t>(trial % 7 == 0 ? 0 : trial % 7 == 1 ? 255 : random() % 256);
        const std::uint64_t from = random() % 40, end = from + random() % 60;
        std::uint64_t expected = from;
        while (expected < end && code[expected] < lowest) {
            ++expected;
        }
        EXPECT_EQ(next_code_at_least(code.data(), from, end, lowest), expected)
            << "trial " << trial << ", floor " << int(lowest);
    }
}

// Every step within the refining window of a direction lies within
// WINDOW_BINS bins of it, wherever the two lie on the circle.
#if defined(__linux__)
// The sampled estimates keep their lists between calls: a second estimate
// of the same size touches no fresh page.
TEST(LayerEstimates, RepeatedEstimatesTouchNoFreshPages) {
    std::vector<double> u(std::size_t{1} << 20);
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (double& v : u) {
        v = noise(random);
    }
    auto value = [&u](std::uint64_t i) { return u[i]; };
    const double first = coordinate_noise(u.size(), value);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const double second = coordinate_noise(u.size(), value);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(first, second);
    EXPECT_GT(first, 0.0);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 8);
}
#endif

TEST(LayerDirections, StepsInTheRefiningWindowLieInTheBinsNearIt) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> turn_angle(0.0, 2.0 * PI);
    const double window = radians(2.0 * REFINE_WINDOW_DEG);
    std::int64_t widest = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        const double centre = turn_angle(random);
        // Mostly near the edge of the window, where the bound is tight.
        const double off = window * (trial % 2 == 0 ? 1.0 : std::uniform_real_distribution<double>(-1.0, 1.0)(random));
        const double uc = std::cos(centre), us = std::sin(centre);
        const double dc = std::cos(centre + off), ds = std::sin(centre + off);
        if (!(dc * uc + ds * us >= std::cos(window))) {
            continue;
        }
        const auto a = static_cast<std::int64_t>(direction_bin(uc, us));
        const auto b = static_cast<std::int64_t>(direction_bin(dc, ds));
        const std::int64_t apart = std::min((a - b + DIRECTION_BINS) % DIRECTION_BINS, (b - a + DIRECTION_BINS) % DIRECTION_BINS);
        widest = std::max(widest, apart);
    }
    EXPECT_LE(widest, WINDOW_BINS);
    EXPECT_GE(widest, 35);   // the bound is nearly reached
}

// Every block step's label, two steps at a time from stored means, is the
// one step_label gives it: steps at the thresholds, NaN, zero steps, steps
// that two near directions both take, one, two and three directions, and
// paths of odd and even length (the last step alone).
TEST(LayerDirections, StepClassesFromStoredMeansAreThoseOfEachStep) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::acos(-1.0));
    std::lognormal_distribution<double> length(0.0, 1.5);
    const double noise = 0.05, floor = noise * std::sqrt(2.0);
    for (const std::vector<double>& degrees :
         std::vector<std::vector<double>>{{30.0}, {0.0, 90.0}, {30.0, 31.0}, {12.0, 14.0, 100.0}, {90.0}}) {
        std::vector<Turn> turns;
        for (const double d : degrees) {
            turns.push_back(turn(d));
        }
        for (const std::size_t n : {2u, 3u, 1001u, 1002u}) {
            std::vector<double> x(n), y(n);
            for (std::size_t i = 1; i < n; ++i) {
                // Along a direction mostly, at the advance threshold or off
                // it by the tilt now and then, elsewhere otherwise.
                const Turn& t = turns[i % turns.size()];
                const double a = i % 7 == 0 ? angle(random) : std::atan2(t.s, t.c) + (i % 5 == 0 ? radians(3.0) : 0.0);
                const double step = i % 11 == 0 ? ADVANCE * floor : i % 13 == 0 ? 0.0 : length(random);
                x[i] = x[i - 1] + step * std::cos(a);
                y[i] = y[i - 1] + step * std::sin(a);
            }
            if (n > 10) {
                x[n / 2] = std::numeric_limits<double>::quiet_NaN();
            }
            const BlockMeans means{x.data(), y.data(), n};
            const List<std::int8_t> labels = classify_steps(means, turns, noise);
            ASSERT_EQ(labels.size(), n - 1);
            for (std::size_t k = 0; k + 1 < n; ++k) {
                EXPECT_EQ(labels[k], step_label(x[k + 1] - x[k], y[k + 1] - y[k], turns, floor))
                    << k << " of " << n << ", " << degrees.size() << " directions";
            }
        }
    }
}

TEST(LayerDirections, PseudoAnglesGrowWithTheAngleAndTurnBack) {
    double previous = -1.0;
    for (int i = 0; i < 3600; ++i) {
        const double t = radians(i * 0.1);
        const double p = pseudo_angle(std::cos(t), std::sin(t));
        EXPECT_GT(p, previous) << i;
        EXPECT_LT(p, 4.0);
        previous = p;
        const auto [a, b] = pseudo_to_vector(p);
        EXPECT_NEAR(a, std::cos(t), 1e-12);
        EXPECT_NEAR(b, std::sin(t), 1e-12);
    }
    EXPECT_EQ(angle_apart(179.0, 1.0), 2.0);
    EXPECT_EQ(degrees_of_doubled(-1.0, 0.0), 90.0);   // a vertical step
    // Multiples of 90 degrees turn exactly, whatever their size: (across,
    // along) of the point (3.5, -2.25).
    struct Case {
        double angle, across, along;
    };
    for (const Case c : {Case{90.0, 3.5, -2.25}, Case{450.0, 3.5, -2.25}, Case{-270.0, 3.5, -2.25},
                         Case{0.0, 2.25, 3.5}, Case{180.0, -2.25, -3.5}, Case{9e300, 2.25, 3.5}}) {
        EXPECT_EQ(across(turn(c.angle), 3.5, -2.25), c.across) << c.angle;
        EXPECT_EQ(along(turn(c.angle), 3.5, -2.25), c.along) << c.angle;
    }
}

template <class T>
class LayerNumbering : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LayerNumbering, ElementTypes);

template <class T>
Coordinates of(const core::Path<T>& path) {
    return Coordinates{path.x.data(), path.y.data(), path.x.size(), 1, 1, std::is_same_v<T, float>};
}

// The 81-point meander: six lines of 11 points, three turn-around points
// between neighbours; line L starts at point 14 L.
template <class T>
std::vector<std::int32_t> every_line_of_six() {
    std::vector<std::int32_t> expected(81);
    for (int p = 0; p < 81; ++p) {
        // A line's ids end at the middle point of the turn-around after it.
        expected[static_cast<std::size_t>(p)] = p <= 12 ? 1 : (p - 13) / 14 + 2;
    }
    return expected;
}

TYPED_TEST(LayerNumbering, EveryLineOfAMeanderGetsAnIdWithTheModulesConvention) {
    using T = TypeParam;
    const core::Path<T> path = core::meander<T>(6);
    std::vector<std::int32_t> labels(81, 0);
    ASSERT_FALSE(annotate_layer(of(path), Numbering::turns, nullptr, labels.data()));
    EXPECT_EQ(labels, every_line_of_six<T>());
    // The module's own numbering: the first two and the last line get -1.
    ASSERT_FALSE(annotate_layer(of(path), Numbering::module, nullptr, labels.data()));
    std::vector<std::int32_t> module(81, -1);
    for (int p = 28; p <= 68; ++p) {
        module[static_cast<std::size_t>(p)] = p <= 40 ? 1 : p <= 54 ? 2 : 3;
    }
    EXPECT_EQ(labels, module);
    // The lines run along y.
    const std::variant<double, std::string> angle = estimate_angle(of(path));
    ASSERT_TRUE(std::holds_alternative<double>(angle));
    EXPECT_EQ(std::get<double>(angle), 90.0);
}

// Every line of the 81-point meander is a mark of its own over its own 11
// points; the turn-around points between them are on none. Where the laser
// is off over a line's last three points, they leave its mark.
TYPED_TEST(LayerNumbering, EveryMarkOverItsOwnPoints) {
    using T = TypeParam;
    const core::Path<T> path = core::meander<T>(6);
    std::vector<std::int32_t> expected(81, -1);
    for (int p = 0; p < 81; ++p) {
        if (p % 14 <= 10) {
            expected[static_cast<std::size_t>(p)] = p / 14 + 1;
        }
    }
    std::vector<std::int32_t> labels(81, 0);
    ASSERT_FALSE(annotate_layer(of(path), Numbering::marks, nullptr, labels.data()));
    EXPECT_EQ(labels, expected);
    std::vector<std::uint8_t> laser(81, 1);
    for (int p = 22; p <= 24; ++p) {
        laser[static_cast<std::size_t>(p)] = 0;
        expected[static_cast<std::size_t>(p)] = -1;
    }
    ASSERT_FALSE(annotate_layer(of(path), Numbering::marks, laser.data(), labels.data()));
    EXPECT_EQ(labels, expected);
    // A position that is not finite (a log's marker of the laser off) cuts
    // the third line in two: two marks, the point itself on none.
    core::Path<T> cut = path;
    cut.x[32] = std::numeric_limits<T>::quiet_NaN();
    std::fill(expected.begin() + 22, expected.begin() + 25, 2);
    expected[32] = -1;
    for (int p = 33; p < 81; ++p) {
        expected[static_cast<std::size_t>(p)] += expected[static_cast<std::size_t>(p)] > 0 ? 1 : 0;
    }
    ASSERT_FALSE(annotate_layer(of(cut), Numbering::marks, nullptr, labels.data()));
    EXPECT_EQ(labels, expected);
}

// Long enough that the passes run on the pool in ranges, which meet in a
// turn-around or inside a line: the same labels as the short meander's rule
// gives.
TYPED_TEST(LayerNumbering, LongMeanderIsNumberedInRangesAsAWhole) {
    using T = TypeParam;
    for (const int lines : {20000, 20001}) {
        const core::Path<T> path = core::meander<T>(lines);
        ASSERT_GE(path.x.size(), 2 * PASS_RANGE_MIN);
        std::vector<std::int32_t> labels(path.x.size(), 0);
        ASSERT_FALSE(annotate_layer(of(path), Numbering::turns, nullptr, labels.data()));
        std::size_t wrong = 0;
        for (std::size_t p = 0; p < labels.size(); ++p) {
            const auto expected = static_cast<std::int32_t>(p <= 12 ? 1 : (p - 13) / 14 + 2);
            wrong += labels[p] != expected ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << lines;
        EXPECT_EQ(labels.back(), lines);
        ASSERT_FALSE(annotate_layer(of(path), Numbering::marks, nullptr, labels.data()));
        wrong = 0;
        for (std::size_t p = 0; p < labels.size(); ++p) {
            wrong += labels[p] != (p % 14 <= 10 ? static_cast<std::int32_t>(p / 14 + 1) : -1) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << lines;
    }
}

TYPED_TEST(LayerNumbering, ScaleShiftAndPointsThatAreNotFiniteChangeNoOtherLabel) {
    using T = TypeParam;
    const core::Path<T> path = core::meander<T>(6);
    const std::vector<std::int32_t> expected = every_line_of_six<T>();
    // Scaled by powers of two, into huge or tiny coordinates.
    for (int k : std::is_same_v<T, float> ? std::vector<int>{-100, 90} : std::vector<int>{-1000, 1000}) {
        core::Path<T> scaled_path = path;
        for (T& v : scaled_path.x) v = std::ldexp(v, k);
        for (T& v : scaled_path.y) v = std::ldexp(v, k);
        std::vector<std::int32_t> labels(81, 0);
        ASSERT_FALSE(annotate_layer(of(scaled_path), Numbering::turns, nullptr, labels.data()));
        EXPECT_EQ(labels, expected) << k;
    }
    // NaN and infinite points inserted: -1 there, the others as before.
    core::Path<T> holed;
    std::vector<std::int32_t> wanted;
    for (std::size_t i = 0; i < path.x.size(); ++i) {
        if (i % 9 == 4) {
            holed.x.push_back(i % 2 ? std::numeric_limits<T>::quiet_NaN() : T(1));
            holed.y.push_back(i % 2 ? T(1) : std::numeric_limits<T>::infinity());
            wanted.push_back(-1);
        }
        holed.x.push_back(path.x[i]);
        holed.y.push_back(path.y[i]);
        wanted.push_back(expected[i]);
    }
    std::vector<std::int32_t> labels(holed.x.size(), 0);
    ASSERT_FALSE(annotate_layer(of(holed), Numbering::turns, nullptr, labels.data()));
    EXPECT_EQ(labels, wanted);
    // NaN in y alone, beside a finite x, at every point that is not finite.
    for (std::size_t i = 0; i < holed.x.size(); ++i) {
        if (!std::isfinite(holed.x[i]) || !std::isfinite(holed.y[i])) {
            holed.x[i] = T(1);
            holed.y[i] = std::numeric_limits<T>::quiet_NaN();
        }
    }
    std::fill(labels.begin(), labels.end(), 0);
    ASSERT_FALSE(annotate_layer(of(holed), Numbering::turns, nullptr, labels.data()));
    EXPECT_EQ(labels, wanted);
}

TYPED_TEST(LayerNumbering, TooFewPointsForADirection) {
    using T = TypeParam;
    const std::vector<T> same(50, T(2));
    const std::vector<T> nan(50, std::numeric_limits<T>::quiet_NaN());
    for (const std::vector<T>* values : {&same, &nan}) {
        const Coordinates xy{values->data(), values->data(), values->size(), 1, 1, std::is_same_v<T, float>};
        std::vector<std::int32_t> labels(values->size(), 0);
        EXPECT_EQ(annotate_layer(xy, Numbering::marks, nullptr, labels.data()).value_or(""),
                  "too few points to estimate the scan line angle");
        EXPECT_EQ(annotate_at_angle(xy, std::nullopt, Numbering::marks, nullptr, labels.data()).value_or(""),
                  "too few points to estimate the scan line angle; pass angle_deg");
        // With the angle given, nothing is estimated and every label is -1.
        EXPECT_FALSE(annotate_at_angle(xy, 30.0, Numbering::marks, nullptr, labels.data()));
        EXPECT_EQ(labels, std::vector<std::int32_t>(values->size(), -1));
    }
}

// Stored block means are the means summed where they are read, bit for bit,
// for every element type and way of finding the points; the bound on the
// longest step into a block is never below the steps the gap search reads
// there, and less than twice the longest.
TYPED_TEST(LayerNumbering, StoredBlockMeansAreTheMeansSummedWhereRead) {
    using T = TypeParam;
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0.0, 1e-3);
    const std::size_t n = 1001;
    // Interleaved x, y (a stride of 2), a slow drift with noise and a jump,
    // and one point that is not finite.
    std::vector<T> xy(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        xy[2 * i] = static_cast<T>(1e3 + 0.01 * static_cast<double>(i) + noise(random) + (i > 600 ? 5.0 : 0.0));
        xy[2 * i + 1] = static_cast<T>(-2.0 + noise(random));
    }
    for (const bool holed : {false, true}) {
        if (holed) {
            xy[2 * 333] = std::numeric_limits<T>::quiet_NaN();
        }
        const Frame frame = frame_of(Coordinates{xy.data(), xy.data() + 1, n, 2, 2, std::is_same_v<T, float>});
        with_points(frame, [&](const auto& points) -> int {
            for (const std::uint64_t w : {2U, 3U, 4U, 7U, 8U}) {
                const Blocks<std::decay_t<decltype(points)>> blocks{points, w};
                Buffer<double> x, y;
                Buffer<std::uint8_t> longest;
                block_pass(blocks, &x, &y, &longest);
                EXPECT_EQ(x.size(), blocks.size());
                for (std::uint64_t b = 0; b < blocks.size() && b < x.size(); ++b) {
                    EXPECT_EQ(x[b], blocks.x(b)) << w << " " << b;
                    EXPECT_EQ(y[b], blocks.y(b)) << w << " " << b;
                    double most = 0.0;
                    for (std::uint64_t i = std::max<std::uint64_t>(b * w, 1); i < std::min((b + 1) * w, points.size());
                         ++i) {
                        const double dx = points.x(i) - points.x(i - 1), dy = points.y(i) - points.y(i - 1);
                        most = std::max(most, dx * dx + dy * dy);
                    }
                    EXPECT_GE(step_bound(longest[b]), most) << w << " " << b;
                    EXPECT_TRUE(most == 0.0 ? longest[b] == 0 : step_bound(longest[b]) < 2.0 * most) << w << " " << b;
                }
            }
            return 0;
        });
    }
}

// One read finds the finite points and their bounds as a point-by-point
// reference does: NaN and infinities in either array, at the ends and in the
// middle, lengths around the vector width, contiguous and strided.
TYPED_TEST(LayerNumbering, BoundsAreThoseOfTheFinitePoints) {
    using T = TypeParam;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> value(-3.0, 5.0);
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    for (const std::size_t n : {0U, 1U, 7U, 8U, 9U, 17U, 1000U}) {
        for (int holes = 0; holes < 4; ++holes) {
            std::vector<T> xy(2 * n);
            for (T& v : xy) {
                v = static_cast<T>(value(random));
            }
            for (int h = 0; h < holes && n > 0; ++h) {
                const std::size_t at = h == 0 ? 2 * n - 1 : random() % (2 * n);
                xy[at] = h == 2 ? -inf : (h == 3 ? inf : nan);
            }
            Bounds want;
            for (std::size_t i = 0; i < n; ++i) {
                const double a = xy[2 * i], b = xy[2 * i + 1];
                if (std::isfinite(a) && std::isfinite(b)) {
                    ++want.finite;
                    want.big = std::max({want.big, std::fabs(a), std::fabs(b)});
                    want.lo_x = std::min(want.lo_x, a), want.hi_x = std::max(want.hi_x, a);
                    want.lo_y = std::min(want.lo_y, b), want.hi_y = std::max(want.hi_y, b);
                }
            }
            std::vector<T> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = xy[2 * i], y[i] = xy[2 * i + 1];
            }
            const bool single = std::is_same_v<T, float>;
            auto all = [](const Bounds& b) { return std::tuple(b.finite, b.big, b.lo_x, b.hi_x, b.lo_y, b.hi_y); };
            EXPECT_EQ(all(bounds_of({x.data(), y.data(), n, 1, 1, single})), all(want)) << n << " " << holes;
            EXPECT_EQ(all(bounds_of({xy.data(), xy.data() + 1, n, 2, 2, single})), all(want)) << n << " " << holes;
        }
    }
}

// The points of marks that follow each other closely along one straight
// line at one pace: every mark's points would run back over the one before
// it, which they never do, also where the marks are found on the pool in
// runs (a long path), and a mark well clear of the one before keeps its own
// reach.
// The marking pace found by selection is the one a sort of the paces
// gives: the pace at which the steps summed in order of pace pass half,
// with ties among the paces, steps of no weight, one piece and none.
TEST(LayerMarks, MedianPaceIsThatOfThePacesSorted) {
    std::mt19937_64 random(3);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = trial == 0 ? 0 : trial == 1 ? 1 : 1 + random() % 300;
        const int distinct = 1 + static_cast<int>(random() % 20);
        std::vector<PacedSteps> all(n);
        for (PacedSteps& p : all) {
            p.pace = 0.25 * static_cast<double>(random() % static_cast<std::uint64_t>(distinct));
            p.steps = trial % 3 == 0 ? 1 + random() % 3 : random() % 1000;
        }
        std::vector<PacedSteps> sorted = all;
        std::stable_sort(sorted.begin(), sorted.end(), [](const PacedSteps& a, const PacedSteps& b) { return a.pace < b.pace; });
        std::uint64_t total = 0, seen = 0;
        for (const PacedSteps& p : sorted) {
            total += p.steps;
        }
        double expected = 0.0;
        for (const PacedSteps& p : sorted) {
            seen += p.steps;
            if (2 * seen > total) {
                expected = p.pace;
                break;
            }
        }
        EXPECT_EQ(median_pace(all), expected) << "trial " << trial << ", " << n << " pieces";
    }
}

TEST(LayerMarks, PointsNeverRunOverTheMarkBefore) {
    const std::uint64_t n = 4 * PASS_RANGE_MIN + 5;
    std::vector<double> xy(2 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        xy[2 * i] = 1e-3 * static_cast<double>(i);
        xy[2 * i + 1] = 0.0;
    }
    Analysis an;
    an.frame = frame_of(Coordinates{xy.data(), xy.data() + 1, n, 2, 2, false});
    an.turns = {turn(0.0)};
    an.block = 2;
    // Marks of 20 blocks, 2 apart, and every 1000th one 9 apart.
    Marks marks;
    for (std::uint64_t first = 3; first + 21 < n / 2;) {
        marks.push_back(Mark{0, 1, first, first + 20, 1.0, 0.0});
        first += marks.size() % 1000 == 0 ? 29 : 22;
    }
    with_points(an.frame, [&](const auto& points) -> int {
        mark_points(an, points, marks, Laser{});
        return 0;
    });
    std::size_t over = 0, clear = 0;
    for (std::size_t k = 1; k < marks.size(); ++k) {
        over += marks[k].start < marks[k - 1].end ? 1 : 0;
        if (marks[k].first >= marks[k - 1].last + 9) {
            // Back two blocks before its first block, on three after its last.
            clear += marks[k].start == (marks[k].first - 2) * 2 && marks[k - 1].end == (marks[k - 1].last + 3) * 2;
        }
    }
    EXPECT_EQ(over, 0u);
    EXPECT_EQ(clear, marks.size() / 1000);
}

TEST(LayerNumbering, AllocationFailureIsThrownNotFatal) {
    const core::Path<double> path = core::meander<double>(40);
    std::vector<std::int32_t> labels(path.x.size());
    const std::size_t budget = allocation_budget.load();
    allocation_budget = 64;
    EXPECT_THROW(annotate_layer(of(path), Numbering::turns, nullptr, labels.data()), AllocationFailure);
    allocation_budget = budget;
    EXPECT_FALSE(annotate_layer(of(path), Numbering::turns, nullptr, labels.data()));
}

}  // namespace
}  // namespace rasterloom::layers
