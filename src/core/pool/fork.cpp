// What a fork does to the pool: see lifetime.h.
#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

namespace {

// The longest a fork waits for the compute in hand (one step of a decode).
constexpr auto kForkWait = std::chrono::seconds(2);

// The longest a fork waits, in all, for an end of the workers under way and
// for the exit of the thread that ended them. An end's part under the
// lifetime lock takes about a millisecond on idle cores; on a loaded machine
// it can take seconds, and `os.fork` holds the interpreter lock all along,
// so every Python thread would wait with the fork. Past this the fork goes
// on, and its child stays off the library.
std::atomic<int64_t> g_end_wait_ms{30};

// Decided before a fork, on the forking thread: whether the child must leave
// the library alone, and whether the fork holds the lifetime lock.
thread_local bool t_child_off_pool = false;
thread_local bool t_fork_locked = false;

// Waits, until `until`, for no thread to be inside a scope; false when
// work is still in flight then.
bool scopes_ended_by(Clock::time_point until) {
    while (gate().inside() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gate().inside() == 0;
}

// When the fork's wait for an end, and for its ender's exit, runs out: set
// by whichever of the two waits first.
Clock::time_point end_wait_until(Clock::time_point& until) {
    if (until == Clock::time_point{}) until = Clock::now() + std::chrono::milliseconds(g_end_wait_ms.load());
    return until;
}

// Decides whether the child must leave the library alone, ending the
// scheduler first where that waits on no worker.
void prepare_pool(Clock::time_point& end_until) {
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
        // the fork waits a short while for the end, and then goes on as
        // after one, or, if it still runs, with the child off the library.
        // New scopes are not held back meanwhile: no call waits for an end
        // (one that opens makes it give up where it still can).
        g_holds.fetch_sub(1, std::memory_order_seq_cst);
        const auto end_by = std::min(until, end_wait_until(end_until));
        bool locked = false;
        while (!(locked = g_life->lock.try_lock()) && Clock::now() < end_by) {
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
    Clock::time_point end_until{};
    prepare_pool(end_until);
    // A thread that ended the workers and is still exiting hands its state
    // back to the library's allocator under locks that a thread starting in
    // the child, or the child's exit, would then wait on for good.
    if (!hold_ender_for_fork(end_wait_until(end_until))) t_child_off_pool = true;
}

void after_fork_in_parent() {
    release_ender_after_fork();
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

namespace zelk {

std::chrono::milliseconds set_pool_fork_end_wait(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(pool_internal::g_end_wait_ms.exchange(wait.count()));
}

}  // namespace zelk
