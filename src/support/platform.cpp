// The system-specific parts of platform.hpp. Linux and the other POSIX
// systems (macOS, the BSDs) share the allocation and fork code; Windows
// (MSVC and MinGW-w64) has its own. Whatever a system lacks falls back to
// what the C++ library offers.
#include "support/platform.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <intrin.h>
#include <malloc.h>
#include <windows.h>
#else
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#endif

namespace rasterloom::platform {

namespace {

std::uint64_t reported_processor_count() noexcept {
    return std::thread::hardware_concurrency();
}

}  // namespace

// ---------------------------------------------------------------------------
// Processor count

#if defined(__linux__)

std::uint64_t logical_processor_count() noexcept {
    // The affinity mask honours taskset, cgroup cpusets and the like. A mask
    // larger than the fixed cpu_set_t (over 1024 processors) fails here and
    // falls back to the system's count.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return static_cast<std::uint64_t>(count);
        }
    }
    return reported_processor_count();
}

#elif defined(_WIN32)

std::uint64_t logical_processor_count() noexcept {
    // The process affinity mask covers one processor group. A process that
    // spans several groups (the default on Windows 11 for machines with more
    // than 64 processors) gets zero masks; it may then run on every active
    // processor of every group.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetActiveProcessorGroupCount() == 1 &&
        GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        std::uint64_t count = 0;
        for (DWORD_PTR mask = process_mask; mask != 0; mask &= mask - 1) {
            ++count;
        }
        return count;
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active != 0 ? active : reported_processor_count();
}

#else

// macOS and the BSDs: no process affinity to honour; the library asks the
// system (sysctl on macOS) for the processors that are online.
std::uint64_t logical_processor_count() noexcept { return reported_processor_count(); }

#endif

// ---------------------------------------------------------------------------
// Large blocks

#if defined(_WIN32)

void* allocate_large_block(std::size_t bytes) noexcept {
    return _aligned_malloc(bytes, LARGE_BLOCK_ALIGNMENT);
}

void release_large_block(void* block) noexcept { _aligned_free(block); }

static void* map_pages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static void unmap_pages(void* pages, std::size_t) noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

// What a mapping of `bytes` bytes spans: whole pages.
static std::size_t mapped_extent(std::size_t bytes) noexcept { return (bytes + 4095) / 4096 * 4096; }

void advise_huge_pages(void*, std::size_t) noexcept {}

#else

void* allocate_large_block(std::size_t bytes) noexcept {
    void* block = nullptr;
    if (posix_memalign(&block, LARGE_BLOCK_ALIGNMENT, bytes) != 0) {
        return nullptr;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Lists are often reserved for far more than they come to hold. The
    // first huge page keeps ordinary pages, so a list that stays small never
    // pays for zeroing a whole huge page; the rest is marked for huge pages.
    // Advisory; failure is harmless.
    if (bytes > LARGE_BLOCK_ALIGNMENT) {
        madvise(static_cast<char*>(block) + LARGE_BLOCK_ALIGNMENT, bytes - LARGE_BLOCK_ALIGNMENT,
                MADV_HUGEPAGE);
    }
#endif
    return block;
}

void release_large_block(void* block) noexcept { free(block); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {
// The length that pages of their own take: whole huge pages where that adds
// at most an eighth (the last huge page is then a huge page too), else the
// length asked for (the system rounds it to its pages).
std::size_t mapped_length(std::size_t bytes) noexcept {
    const std::size_t whole = (bytes + LARGE_BLOCK_ALIGNMENT - 1) / LARGE_BLOCK_ALIGNMENT * LARGE_BLOCK_ALIGNMENT;
    return whole - bytes <= bytes / 8 ? whole : bytes;
}
}  // namespace
#endif

static void* map_pages(std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes > LARGE_BLOCK_ALIGNMENT && bytes <= SIZE_MAX - LARGE_BLOCK_ALIGNMENT) {
        // Mapped a huge page more than asked and cut at a huge page's
        // boundary, so that its whole huge pages can be backed by huge pages:
        // a fresh mapping is otherwise first touched a 4 KiB fault at a time
        // up to its first boundary (and beyond its last, unless it is
        // rounded up to one).
        const std::size_t length = mapped_length(bytes);
        void* mapped = mmap(nullptr, length + LARGE_BLOCK_ALIGNMENT, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + LARGE_BLOCK_ALIGNMENT - 1) & ~std::uintptr_t{LARGE_BLOCK_ALIGNMENT - 1};
        if (aligned > start) {
            munmap(mapped, aligned - start);
        }
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t tail = aligned + (length + page - 1) / page * page;
        const std::uintptr_t end = start + length + LARGE_BLOCK_ALIGNMENT;
        if (end > tail) {
            munmap(reinterpret_cast<void*>(tail), end - tail);
        }
        void* pages = reinterpret_cast<void*>(aligned);
        madvise(pages, length, MADV_HUGEPAGE);   // advisory, as for large blocks
        return pages;
    }
#endif
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void advise_huge_pages(void* memory, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    if (bytes < LARGE_BLOCK_ALIGNMENT || start > UINTPTR_MAX - bytes) {
        return;
    }
    const std::uintptr_t first = (start + LARGE_BLOCK_ALIGNMENT - 1) & ~std::uintptr_t{LARGE_BLOCK_ALIGNMENT - 1};
    const std::uintptr_t last = (start + bytes) & ~std::uintptr_t{LARGE_BLOCK_ALIGNMENT - 1};
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)memory;
    (void)bytes;
#endif
}

// What a mapping of `bytes` bytes from map_pages spans.
static std::size_t mapped_extent(std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes > LARGE_BLOCK_ALIGNMENT && bytes <= SIZE_MAX - LARGE_BLOCK_ALIGNMENT) {
        bytes = mapped_length(bytes);
    }
#endif
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes > SIZE_MAX - page ? bytes : (bytes + page - 1) / page * page;
}

// Unmaps what map_pages mapped, its extent as mapped_extent gives it.
static void unmap_pages(void* pages, std::size_t extent) noexcept { munmap(pages, extent); }

#endif

// ---------------------------------------------------------------------------
// Pages held for the next call
//
// A process that numbers layer after layer maps the same few buffers for
// every call (the block means of layers of one size), and fresh pages are
// zeroed by the system before they are first written: at a million points
// that is about a tenth of a call. Where the process asks for it, released
// pages are therefore held, a few and at most HELD_PAGES_MAX_BYTES, and
// handed out again for a request of the very same extent. A request that
// finds the list in use by another thread neither waits nor is refused: it
// maps and unmaps as if nothing were held.

namespace {

struct Held {
    void* pages;
    std::size_t extent;
};

inline constexpr std::size_t HELD_PAGES_MAX_COUNT = 4;

std::atomic<bool> holding{false};
// Set while a thread reads or changes the list. A flag rather than a mutex:
// a request that finds it set goes its own way, and only the rare calls
// that must see the list (release_held_pages) wait.
std::atomic_flag held_busy;
Held held[HELD_PAGES_MAX_COUNT];
std::size_t held_count = 0;
std::size_t held_total = 0;

// Removes held[at] (oldest first), keeping the order of the rest.
Held take_held(std::size_t at) noexcept {
    const Held taken = held[at];
    for (std::size_t i = at + 1; i < held_count; ++i) {
        held[i - 1] = held[i];
    }
    --held_count;
    held_total -= taken.extent;
    return taken;
}

bool try_take_list() noexcept { return !held_busy.test_and_set(std::memory_order_acquire); }
void give_list_back() noexcept { held_busy.clear(std::memory_order_release); }
void take_list() noexcept {
    while (!try_take_list()) {
        cpu_relax();
    }
}

// Unmaps everything held; the caller has the list.
void unmap_held() noexcept {
    while (held_count > 0) {
        const Held oldest = take_held(0);
        unmap_pages(oldest.pages, oldest.extent);
    }
}

}  // namespace

void* allocate_pages(std::size_t bytes) noexcept {
    const std::size_t extent = mapped_extent(bytes);
    if (try_take_list()) {
        for (std::size_t i = held_count; i-- > 0;) {
            if (held[i].extent == extent) {
                void* const pages = take_held(i).pages;
                give_list_back();
                return pages;
            }
        }
        give_list_back();
    }
    void* pages = map_pages(bytes);
    if (pages == nullptr && try_take_list()) {
        // What is held goes back first; the system may grant it then.
        unmap_held();
        give_list_back();
        pages = map_pages(bytes);
    }
    return pages;
}

void release_pages(void* pages, std::size_t bytes) noexcept {
    const std::size_t extent = mapped_extent(bytes);
    if (extent <= HELD_PAGES_MAX_BYTES && holding.load(std::memory_order_relaxed) && try_take_list()) {
        while (held_count > 0 && (held_count == HELD_PAGES_MAX_COUNT || held_total + extent > HELD_PAGES_MAX_BYTES)) {
            const Held oldest = take_held(0);
            unmap_pages(oldest.pages, oldest.extent);
        }
        held[held_count++] = Held{pages, extent};
        held_total += extent;
        give_list_back();
        return;
    }
    unmap_pages(pages, extent);
}

void hold_released_pages(bool hold) noexcept {
    holding.store(hold, std::memory_order_relaxed);
    if (!hold) {
        release_held_pages();
    }
}

void release_held_pages() noexcept {
    take_list();
    unmap_held();
    give_list_back();
}

std::size_t held_pages_bytes() noexcept {
    take_list();
    const std::size_t total = held_total;
    give_list_back();
    return total;
}

// ---------------------------------------------------------------------------
// Waiting in a loop

void cpu_relax() noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __yield();
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// ---------------------------------------------------------------------------
// Fork handlers

#if defined(_WIN32)

bool register_fork_handlers(ForkHandler, ForkHandler, ForkHandler) noexcept { return true; }

#else

bool register_fork_handlers(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept {
    return pthread_atfork(prepare, parent, child) == 0;
}

#endif

}  // namespace rasterloom::platform
