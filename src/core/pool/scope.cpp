// Scopes: every use of the library runs inside one (see lifetime.h).
#include <chrono>
#include <thread>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

thread_local constinit uint32_t t_depth = 0;
std::atomic<uint32_t> g_holds{0};
std::atomic<uint64_t> g_opens{0};

}  // namespace zelk::pool_internal

namespace zelk {

using namespace pool_internal;

PoolUse::PoolUse() {
    guard_pool_at_exit();
    // Counted before the fork flag is read, as the gate does with exit: a
    // fork either sees this thread inside or this thread sees the fork.
    for (;;) {
        entered_ = gate().enter();
        if (!entered_ || t_depth > 0 || g_holds.load(std::memory_order_seq_cst) == 0) break;
        gate().leave();
        while (g_holds.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The scope may start the library's scheduler from here on: while an
    // end has the keepers out, a handle of its own goes in the list first.
    if (entered_ && t_depth++ == 0) {
        g_opens.fetch_add(1, std::memory_order_seq_cst);
        if (pool_threads_usable()) keep_handle_for_scope();
    }
}

PoolUse::~PoolUse() {
    if (!entered_) return;
    if (--t_depth > 0 || !pool_threads_usable()) {
        gate().leave();
        return;
    }
    // Given up inside the gate, so that neither exit nor an end of the
    // workers runs under it.
    release_thread_state();
    gate().leave();
    note_scope_ended();
}

}  // namespace zelk
