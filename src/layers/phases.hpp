// Where a call's time goes: the layer pipeline marks the end of each of its
// phases on the calling thread, and the boundary hands the last call's times
// to the benchmarks. A mark costs one clock read; phases reached more than
// once in a call (a pass repeated after directions are dropped) add up.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <span>

namespace rasterloom::layers {

struct PhaseTime {
    const char* name;  // a literal
    double seconds;
};

inline constexpr std::size_t MAX_PHASES = 24;

struct PhaseTimes {
    std::array<PhaseTime, MAX_PHASES> phases{};
    std::size_t count = 0;
    std::chrono::steady_clock::time_point last{};
};

inline PhaseTimes& phase_times_of_thread() noexcept {
    thread_local PhaseTimes times;
    return times;
}

// Starts the record of a call on this thread.
inline void start_phases() noexcept {
    PhaseTimes& t = phase_times_of_thread();
    t.count = 0;
    t.last = std::chrono::steady_clock::now();
}

// Ends the phase `name` (a literal): the time since the last mark is its.
inline void end_phase(const char* name) noexcept {
    PhaseTimes& t = phase_times_of_thread();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - t.last).count();
    t.last = now;
    for (std::size_t i = 0; i < t.count; ++i) {
        if (std::strcmp(t.phases[i].name, name) == 0) {
            t.phases[i].seconds += seconds;
            return;
        }
    }
    if (t.count < MAX_PHASES) {
        t.phases[t.count++] = PhaseTime{name, seconds};
    }
}

// The phases of this thread's last call, in the order first reached.
inline std::span<const PhaseTime> last_phases() noexcept {
    const PhaseTimes& t = phase_times_of_thread();
    return {t.phases.data(), t.count};
}

}  // namespace rasterloom::layers
