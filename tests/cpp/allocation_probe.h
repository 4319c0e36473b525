// The largest single allocation of a test program, to show that a decode did
// not reserve what its input merely declares. Including this header replaces
// the program's global operator new with one that records every request's
// size: include it in one file of a program only (each test file is its own
// program).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelk::test {

inline std::atomic<size_t> g_largest_allocation{0};

inline void reset_largest_allocation() { g_largest_allocation.store(0, std::memory_order_relaxed); }
// The largest operator-new request since the last reset, on any thread.
inline size_t largest_allocation() { return g_largest_allocation.load(std::memory_order_relaxed); }

}  // namespace zelk::test

namespace zelk::test {

inline void* probed_allocation(size_t n) noexcept {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    return std::malloc(n ? n : 1);
}

}  // namespace zelk::test

// Every unaligned form, so that each allocation and its release meet in
// malloc and free (the aligned forms stay the runtime's, in pairs).
void* operator new(size_t n) {
    if (void* p = zelk::test::probed_allocation(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = zelk::test::probed_allocation(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return zelk::test::probed_allocation(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return zelk::test::probed_allocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
