// What a fork does to the pool: see lifetime.h.
#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

namespace {

// The longest a fork waits for the compute in hand (one step of a decode)
// and an end of the workers under way, together.
constexpr auto kForkWait = std::chrono::seconds(2);

// Decided before a fork, on the forking thread: whether the child must leave
// the library alone, and whether the fork holds the lifetime lock.
thread_local bool t_child_off_pool = false;
thread_local bool t_fork_locked = false;
thread_local bool t_ender_held = false;

// Waits, until `until`, for no thread to be inside a scope; false when
// work is still in flight then.
bool scopes_ended_by(Clock::time_point until) {
    while (gate().inside() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gate().inside() == 0;
}

// Decides whether the child must leave the library alone, ending the
// scheduler first where that waits on no worker.
void prepare_pool() {
    t_child_off_pool = true;
    t_fork_locked = false;
    // The forking thread's own scope never ends here; and a child of a child
    // that is off the library stays off it.
    if (t_depth > 0 || !pool_threads_usable() || gate().closed()) return;
    const auto until = Clock::now() + kForkWait;
    // Given up: work is in flight.
    if (!scopes_ended_by(until)) return;
    if (!g_life->lock.try_lock()) {
        // The workers are being ended right now. The library's allocator has
        // no fork handlers: a worker exiting at the fork can leave its locks
        // held in the child, whose own exit then waits on them for good. So
        // the fork waits for the end, within its budget, and then goes on as
        // after one. New scopes are not held back meanwhile: no call waits
        // for an end (one that opens makes it give up where it still can).
        g_holds.fetch_sub(1, std::memory_order_seq_cst);
        bool locked = false;
        while (!(locked = g_life->lock.try_lock()) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_holds.fetch_add(1, std::memory_order_seq_cst);
        if (!locked) return;
        t_fork_locked = true;
        if (!scopes_ended_by(until)) return;
    }
    t_fork_locked = true;
    // The exit may have begun during the waits and passed its own wait on
    // the lock: the library's static destructors may be running.
    if (gate().closed()) return;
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

void before_fork() {
    g_holds.fetch_add(1, std::memory_order_seq_cst);
    prepare_pool();
    t_ender_held = hold_ender_for_fork();
}

void after_fork_in_parent() {
    if (t_ender_held) release_ender_after_fork();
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
