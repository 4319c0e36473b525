#include "bytes/parallel.h"

#include <atomic>

namespace zelk {

namespace {
std::atomic<bool> g_unusable{false};
std::atomic<bool> g_workers{false};
}  // namespace

bool pool_threads_usable() { return !g_unusable.load(std::memory_order_relaxed); }

void mark_pool_threads_unusable() { g_unusable.store(true, std::memory_order_seq_cst); }

// Read before written: every loop of every thread passes here, and a store
// each time would bounce the flag's cache line between them.
void note_pool_workers() {
    if (!g_workers.load(std::memory_order_relaxed)) g_workers.store(true, std::memory_order_seq_cst);
}

void note_pool_loop() {
    if (!g_workers.load(std::memory_order_relaxed) && tbb::this_task_arena::max_concurrency() > 1) note_pool_workers();
}

bool pool_workers_may_run() { return g_workers.load(std::memory_order_seq_cst); }

void forget_pool_workers() { g_workers.store(false, std::memory_order_seq_cst); }

}  // namespace zelk
