#include "bytes/parallel.h"

#include <atomic>

namespace zelk {

namespace {
std::atomic<bool> g_unusable{false};
}  // namespace

bool pool_threads_usable() { return !g_unusable.load(std::memory_order_relaxed); }

void mark_pool_threads_unusable() { g_unusable.store(true, std::memory_order_seq_cst); }

}  // namespace zelk
