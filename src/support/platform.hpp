// The few operating-system services that differ between Linux, macOS and
// Windows, behind one interface so that no other file needs a system header.
//
//  - the number of logical processors this process may run on;
//  - large blocks of memory, aligned for huge pages and advised to use them
//    where the system supports that (Linux), plainly aligned elsewhere;
//  - handlers run around fork(), on the systems that have it;
//  - the processor's hint for a thread that waits in a loop.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace rasterloom::platform {

// The number of logical processors this process may run on: the processors
// of its affinity mask where the system has one (Linux, Windows), else the
// processors the system reports. 0 when the system reports nothing.
std::uint64_t logical_processor_count() noexcept;

// Alignment of every block from allocate_large_block: one huge page on
// x86-64 and most 64-bit ARM systems.
inline constexpr std::size_t LARGE_BLOCK_ALIGNMENT = std::size_t{2} << 20;

// A block of at least `bytes` bytes (more than 0), aligned to
// LARGE_BLOCK_ALIGNMENT; on Linux marked for transparent huge pages beyond
// its first 2 MiB, so that first touch there costs one fault per 2 MiB
// instead of one per 4 KiB, while a block that is barely used never has a
// whole huge page zeroed for it. nullptr
// when the system refuses. Release it with release_large_block only.
void* allocate_large_block(std::size_t bytes) noexcept;
void release_large_block(void* block) noexcept;

// Pages of their own for `bytes` bytes (more than 0), straight from the
// system, which takes them back when they are released beyond the few held
// for the next call (below): memory that a call uses for a while and frees
// before it writes its result then does not stay with the allocator's heap. On Linux,
// beyond 2 MiB they start at a huge page's boundary and are marked for huge
// pages, so that they are touched one fault per 2 MiB; where rounding up to
// whole huge pages adds at most an eighth, they are rounded up. nullptr when
// the system refuses. Release with release_pages and the same size.
//
// After hold_released_pages(true), released pages are held, at most
// HELD_PAGES_MAX_BYTES of them, and handed out again for a request of the
// same extent instead of fresh zeroed ones (a process that numbers layers
// of one size maps the same buffers for every one); they hold whatever was
// last written to them. Off by default: a call's buffers then leave the
// process before its result is written. release_held_pages gives back what
// is held, as turning holding off does.
void* allocate_pages(std::size_t bytes) noexcept;
inline constexpr std::size_t HELD_PAGES_MAX_BYTES = std::size_t{32} << 20;
void hold_released_pages(bool hold) noexcept;
void release_held_pages() noexcept;
std::size_t held_pages_bytes() noexcept;

// Marks the whole huge pages inside [memory, memory + bytes) for huge pages
// where the system has them (Linux), before they are first written: memory
// that another allocator handed out (a result array) is then touched a fault
// per 2 MiB there. Advisory; it changes no byte.
void advise_huge_pages(void* memory, std::size_t bytes) noexcept;
void release_pages(void* pages, std::size_t bytes) noexcept;

// Tells the processor that the calling thread is waiting in a loop (x86
// `pause`, ARM `yield`), so that it spends less power and leaves more of the
// core to the other hardware thread; does nothing elsewhere.
void cpu_relax() noexcept;

// Asks for the cache line holding `address` to be loaded ahead of a read
// (a hint: it changes no result, and does nothing where it is not known).
// Sampled reads far apart in memory wait on one line at a time without it.
// Always inlined, as every function that only passes the hint on must be:
// GCC otherwise finds that the call changes nothing it can see and drops
// it.
#if defined(__GNUC__)
#define RASTERLOOM_ALWAYS_INLINE [[gnu::always_inline]]
// The same for a lambda, after its parameters (where the standard attribute
// would name the lambda's type).
#define RASTERLOOM_INLINE_LAMBDA __attribute__((always_inline))
#else
#define RASTERLOOM_ALWAYS_INLINE
#define RASTERLOOM_INLINE_LAMBDA
#endif
RASTERLOOM_ALWAYS_INLINE inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
}

// Registers functions that run before fork() in the parent and after it in
// the parent and in the child. Where there is no fork() (Windows) there is
// nothing to guard and this does nothing. false if registration failed.
using ForkHandler = void (*)();
bool register_fork_handlers(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept;

// Whether this system has fork() and so ever calls the handlers above.
#if defined(_WIN32)
inline constexpr bool HAS_FORK = false;
#else
inline constexpr bool HAS_FORK = true;
#endif

}  // namespace rasterloom::platform
