// Tests of the support code: the list allocator and the platform unit's
// large blocks, which every system implements differently.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include "support/failure.hpp"
#include "support/memory.hpp"
#include "support/platform.hpp"

namespace rasterloom {
namespace {

bool aligned_to_large_block(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % platform::LARGE_BLOCK_ALIGNMENT == 0;
}

TEST(LargeBlocks, AreAlignedAndWritableToTheEnd) {
    const std::size_t bytes = HUGE_PAGE_MIN_BYTES + 12345;
    void* block = platform::allocate_large_block(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned_to_large_block(block));
    auto* bytes_of = static_cast<unsigned char*>(block);
    std::memset(bytes_of, 0xA5, bytes);
    EXPECT_EQ(bytes_of[0], 0xA5);
    EXPECT_EQ(bytes_of[bytes - 1], 0xA5);
    platform::release_large_block(block);
}

#if defined(__linux__)
// The memory-map flags ("VmFlags") of the mapping that holds `address`,
// from /proc/self/smaps; empty when it is not found.
std::string mapping_flags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
            line.find(':') > line.find(' ')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

// A list that stays within its first huge page never makes the system zero
// a whole huge page; the rest of a large block is marked for huge pages.
TEST(LargeBlocks, OnlyThePartBeyondTheFirstHugePageIsMarkedForHugePages) {
    const std::size_t bytes = 4 * platform::LARGE_BLOCK_ALIGNMENT;
    auto* block = static_cast<unsigned char*>(platform::allocate_large_block(bytes));
    ASSERT_NE(block, nullptr);
    const std::string head = mapping_flags(block);
    const std::string tail = mapping_flags(block + platform::LARGE_BLOCK_ALIGNMENT);
    platform::release_large_block(block);
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail()) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    ASSERT_FALSE(head.empty());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(head.find(" hg"), std::string::npos) << head;
    EXPECT_NE(tail.find(" hg"), std::string::npos) << tail;
}

// The bounds of the mapping that holds `address`, from /proc/self/smaps;
// {0, 0} when there is none.
std::pair<std::uintptr_t, std::uintptr_t> mapping_bounds(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
            line.find(':') > line.find(' ') && from <= at && at < to) {
            return {from, to};
        }
    }
    return {0, 0};
}

// Pages of their own beyond a huge page start at a huge page's boundary,
// marked for huge pages (a mapping of their own); a size just short of
// whole huge pages is rounded up to them, one far short is not, and all of
// it goes back when released.
TEST(OwnPages, BeyondAHugePageAreAlignedMarkedAndAllGoBack) {
    constexpr std::size_t huge = platform::LARGE_BLOCK_ALIGNMENT;
    constexpr std::size_t page = 4096;
    const bool has_huge_pages = !std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail();
    for (const std::size_t bytes : {2 * huge - huge / 16, huge + huge / 2 + 123}) {
        const std::size_t expected = bytes == 2 * huge - huge / 16 ? 2 * huge : (bytes + page - 1) / page * page;
        auto* pages = static_cast<unsigned char*>(platform::allocate_pages(bytes));
        ASSERT_NE(pages, nullptr);
        EXPECT_TRUE(aligned_to_large_block(pages));
        std::memset(pages, 0x5A, bytes);
        EXPECT_EQ(pages[bytes - 1], 0x5A);
        const std::string flags = mapping_flags(pages);
        const auto bounds = mapping_bounds(pages);
        platform::release_pages(pages, bytes);
        platform::release_held_pages();
        EXPECT_EQ(platform::held_pages_bytes(), 0u);
        EXPECT_TRUE(mapping_flags(pages).empty());
        EXPECT_TRUE(mapping_flags(pages + expected - 1).empty()) << "the rounding up was kept";
        if (has_huge_pages) {
            EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
            const auto start = reinterpret_cast<std::uintptr_t>(pages);
            EXPECT_EQ(bounds.first, start) << bytes;
            EXPECT_EQ(bounds.second, start + expected) << bytes;
        }
    }
}
#endif

// Released pages are handed out again only for a request of the same
// extent (a larger one writes to its last byte), the oldest go back first
// beyond the cap, and none are held that alone exceed it.
TEST(OwnPages, ReleasedOnesAreHeldForTheSameExtentOnly) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    // Not held unless asked for.
    void* alone = platform::allocate_pages(3 * mib);
    ASSERT_NE(alone, nullptr);
    platform::release_pages(alone, 3 * mib);
    EXPECT_EQ(platform::held_pages_bytes(), 0u);
    platform::hold_released_pages(true);
    auto* first = static_cast<unsigned char*>(platform::allocate_pages(3 * mib));
    ASSERT_NE(first, nullptr);
    first[3 * mib - 1] = 1;
    platform::release_pages(first, 3 * mib);
    EXPECT_GE(platform::held_pages_bytes(), 3 * mib);

    auto* larger = static_cast<unsigned char*>(platform::allocate_pages(5 * mib));
    ASSERT_NE(larger, nullptr);
    EXPECT_NE(larger, first);
    std::memset(larger, 0x5A, 5 * mib);
    auto* same = static_cast<unsigned char*>(platform::allocate_pages(3 * mib));
    EXPECT_EQ(same, first);
    EXPECT_EQ(platform::held_pages_bytes(), 0u);
    std::memset(same, 0x5A, 3 * mib);
    platform::release_pages(same, 3 * mib);
    platform::release_pages(larger, 5 * mib);

    // Beyond the cap the oldest go; what alone exceeds it is never held.
    constexpr std::size_t big = platform::HELD_PAGES_MAX_BYTES - mib / 2;
    void* oldest = platform::allocate_pages(big);
    void* small[5];
    for (void*& block : small) {
        block = platform::allocate_pages(mib);
        ASSERT_NE(block, nullptr);
    }
    ASSERT_NE(oldest, nullptr);
    platform::release_pages(oldest, big);
    EXPECT_GE(platform::held_pages_bytes(), big);
    platform::release_pages(small[0], mib);
    EXPECT_EQ(platform::held_pages_bytes(), mib) << "the oldest go back first";
    for (int i = 1; i < 5; ++i) {
        platform::release_pages(small[i], mib);
    }
    EXPECT_EQ(platform::held_pages_bytes(), 4 * mib) << "a few blocks at most";
    EXPECT_EQ(platform::allocate_pages(mib), small[4]) << "the newest first";
    void* whole = platform::allocate_pages(platform::HELD_PAGES_MAX_BYTES + mib);
    ASSERT_NE(whole, nullptr);
    platform::release_pages(whole, platform::HELD_PAGES_MAX_BYTES + mib);
    EXPECT_EQ(platform::held_pages_bytes(), 3 * mib);
    platform::release_pages(small[4], mib);
    platform::hold_released_pages(false);
    EXPECT_EQ(platform::held_pages_bytes(), 0u);
}

TEST(CoreAllocator, LargeListsAreAlignedSmallOnesAreNot) {
    constexpr std::size_t large_count = HUGE_PAGE_MIN_BYTES / sizeof(std::int32_t);
    List<std::int32_t> list(large_count, 7);
    EXPECT_TRUE(aligned_to_large_block(list.data()));
    EXPECT_EQ(list.back(), 7);

    // Shrinking moves the elements into a small block and releases the large
    // one; growing again does the reverse. Each block goes back to the
    // allocation it came from, which the systems' allocators check.
    list.resize(10);
    list.shrink_to_fit();
    EXPECT_EQ(list.capacity(), 10u);
    EXPECT_EQ(list[9], 7);
    list.resize(large_count + 1, 8);
    EXPECT_TRUE(aligned_to_large_block(list.data()));
    EXPECT_EQ(list[9], 7);
    EXPECT_EQ(list.back(), 8);
}

TEST(CoreAllocator, OversizedRequestsFailWithTheirSize) {
    CoreAllocator<std::uint64_t> allocator;
    try {
        (void)allocator.allocate(std::numeric_limits<std::size_t>::max() / 4);
        ADD_FAILURE() << "an impossible size was allocated";
    } catch (const AllocationFailure& failure) {
        EXPECT_EQ(failure.bytes(), std::numeric_limits<std::size_t>::max());
    }
    const std::size_t saved = allocation_budget.load();
    allocation_budget = HUGE_PAGE_MIN_BYTES;
    try {
        (void)allocator.allocate(HUGE_PAGE_MIN_BYTES / 8 + 1);
        ADD_FAILURE() << "the budget was exceeded";
    } catch (const AllocationFailure& failure) {
        EXPECT_EQ(failure.bytes(), HUGE_PAGE_MIN_BYTES + 8);
    }
    allocation_budget = saved;
}

}  // namespace
}  // namespace rasterloom
