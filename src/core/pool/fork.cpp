// What a fork does to the pool: see lifetime.h.
#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

namespace {

// The longest a fork waits for the compute in hand (one step of a decode).
constexpr auto kForkWait = std::chrono::seconds(2);

// Decided before a fork, on the forking thread: whether the child must leave
// the library alone, and whether the fork holds the lifetime lock.
thread_local bool t_child_off_pool = false;
thread_local bool t_fork_locked = false;

void before_fork() {
    g_holds.fetch_add(1, std::memory_order_seq_cst);
    t_child_off_pool = true;
    t_fork_locked = false;
    // The forking thread's own scope never ends here; and a child of a child
    // that is off the library stays off it.
    if (t_depth > 0 || !pool_threads_usable() || gate().closed()) return;
    const auto until = Clock::now() + kForkWait;
    while (gate().inside() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Given up: work is in flight.
    if (gate().inside() > 0) return;
    // Taken: the workers are being ended right now.
    if (!g_life->lock.try_lock()) return;
    t_fork_locked = true;
    // No scope can open until the fork is done, so none of this process's
    // decodes calls into the library between here and the fork. With no
    // worker started, ending the scheduler waits on none.
    if (!pool_workers_ended() && !pool_workers_may_run() && g_live_arenas.load(std::memory_order_seq_cst) == 0) {
        end_thread_arenas();
        Handles mine;
        if (take_keepers(mine)) (void)end_workers_locked(g_opens.load(std::memory_order_seq_cst), mine);
    }
    t_child_off_pool = !pool_workers_ended();
}

void after_fork_in_parent() {
    if (t_fork_locked) g_life->lock.unlock();
    g_holds.fetch_sub(1, std::memory_order_seq_cst);
}

void after_fork_in_child() {
    if (t_fork_locked) {
        g_life->lock.unlock();
    } else {
        // Another thread of the parent may have held it, and the keepers'
        // lock too; the child is off the library and keeps no handle.
        g_life = new Lifetime();
        forget_keepers_in_child();
    }
    if (t_child_off_pool) mark_pool_threads_unusable();
    gate().keep(t_depth);
    g_holds.store(0, std::memory_order_seq_cst);  // the other forking threads are not here
    make_idle();  // nor is the parent's ender, which may have held the old one's lock
}

}  // namespace

void register_pool_fork_handlers() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

}  // namespace zelk::pool_internal
