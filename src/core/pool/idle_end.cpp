// The background end of the workers once the process has been idle.
#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

namespace {

// The count of outermost scopes opened (`g_opens`) when the workers were
// last ended: the pool is ended while the two are equal.
std::atomic<uint64_t> g_ended_at{~uint64_t{0}};

// The idle time after which the workers are ended.
std::atomic<int64_t> g_idle_end_ms{1000};

// Ends of outermost scopes, which the background thread (`ender`) ending
// the workers waits on. Never destroyed; a forked child makes a new one.
struct Idle {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t uses = 0;  // outermost scopes ended so far
    Clock::time_point last;  // when the last one ended
    bool ender = false;  // an ender thread runs
    // Enders that have left their loop and may still be exiting: joined once
    // gone by the next start, which never waits for them, and waited for by
    // a fork (see `hold_ender_for_fork`) and the exit.
    std::vector<pthread_t> leaving;
    // An ender left its loop unrecorded (no memory to list it): whether it
    // is still exiting can never be known, so no later fork trusts it.
    bool lost = false;
};
Idle* g_idle = nullptr;

}  // namespace

void make_idle() { g_idle = new Idle(); }

// Ends the workers and the scheduler through `mine`, the keepers taken out
// by `take_keepers`. Lifetime lock held, no arena of the module alive; `opens`
// is the count of scopes opened when nothing held the library. New scopes
// may open meanwhile: one that does keeps a handle in the list, which makes
// the library's wait give up, or starts a scheduler of its own, and the pool
// is then not taken for ended. True when the workers of the scheduler that
// was are gone.
bool end_workers_locked(uint64_t opens, Handles& mine) {
    while (mine.size() > 1) mine.pop_front();  // never the last in the list
    const bool ended = tbb::finalize(mine.front(), std::nothrow);
    mine.clear();
    restore_keepers();
    if (ended) {
        reap_retired();  // every arena is gone with the scheduler
        forget_pool_workers();
        // A scope opened since may have started workers before the line above.
        if (g_opens.load(std::memory_order_seq_cst) == opens) {
            g_ended_at.store(opens, std::memory_order_seq_cst);
        } else {
            note_pool_workers();
        }
    }
    return ended;
}

namespace {

// The longest the end waits for workers to leave the module's arenas before
// it leaves that wait to the library; and how often it looks.
constexpr auto kLeaveWait = std::chrono::seconds(30);
constexpr auto kLeavePoll = std::chrono::milliseconds(2);

// Waits, holding nothing, until no worker is in an arena of the module's.
// False when a scope opens or the process begins to exit meanwhile.
bool wait_for_workers_to_leave() {
    const uint64_t opens = g_opens.load(std::memory_order_seq_cst);
    const auto until = Clock::now() + kLeaveWait;
    while (g_workers_inside.load(std::memory_order_seq_cst) > 0 && Clock::now() < until) {
        if (gate().closed() || g_opens.load(std::memory_order_seq_cst) != opens) return false;
        std::this_thread::sleep_for(kLeavePoll);
    }
    return true;
}

// Ends the workers if the process is still idle: no thread inside a scope,
// no arena alive, not exiting. The workers are first let leave their arenas
// while nothing is held, so that the library's own wait for them, under the
// lifetime lock that exit and fork take, is short; and new scopes are held
// back only while the thread arenas are ended and the keepers taken out,
// never during that wait.
void end_workers_if_idle() {
    if (!wait_for_workers_to_leave()) return;
    const std::lock_guard<std::mutex> lk(g_life->lock);
    if (gate().closed() || !pool_threads_usable() || pool_workers_ended()) return;
    g_holds.fetch_add(1, std::memory_order_seq_cst);
    const bool idle = gate().inside() == 0 && g_live_arenas.load(std::memory_order_seq_cst) == 0;
    const uint64_t opens = g_opens.load(std::memory_order_seq_cst);
    Handles mine;
    bool taken = false;
    if (idle) {
        end_thread_arenas();
        taken = take_keepers(mine);
    }
    g_holds.fetch_sub(1, std::memory_order_seq_cst);
    if (taken) (void)end_workers_locked(opens, mine);
}

// Once the exit has begun, the ender never exits: a thread's exit hands its
// state back to the library's allocator, which may be torn down by then.
// It waits, holding nothing, for the process to end.
[[noreturn]] void park(std::unique_lock<std::mutex>& lk, Idle& s) {
    for (;;) s.wake.wait(lk);
}

// Waits until no scope has ended for the idle time, ends the workers, and
// exits; or waits again if a scope ended meanwhile. A scope still open or an
// arena still alive ends it later, and that end starts a new ender.
void ender_loop(Idle& s) {
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (gate().closed()) park(lk, s);
        const auto due = s.last + std::chrono::milliseconds(g_idle_end_ms.load(std::memory_order_relaxed));
        if (Clock::now() < due) {
            s.wake.wait_until(lk, due);
            continue;
        }
        const uint64_t seen = s.uses;
        lk.unlock();
        end_workers_if_idle();
        lk.lock();
        if (s.uses == seen) break;
    }
    if (gate().closed()) park(lk, s);
    s.ender = false;
    // Listed, so that a fork and the exit can tell whether this thread is
    // still exiting.
    try {
        s.leaving.push_back(pthread_self());
    } catch (const std::bad_alloc&) {
        s.lost = true;
        pthread_detach(pthread_self());
    }
}

// Joins the enders that have left their loop and are gone by `until`
// (the earliest, only those gone already); true when every one is. Under
// the lock; they need it no more. Polled on the monotonic clock:
// `pthread_timedjoin_np` takes the wall clock, which can step back, and
// ThreadSanitizer (GCC 12) does not see a join through `pthread_clockjoin_np`.
bool join_leaving(Idle& s, Clock::time_point until) {
    for (;;) {
        std::erase_if(s.leaving, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; });
        if (s.leaving.empty()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Under the lock.
bool start_ender(Idle& s) {
    join_leaving(s, Clock::time_point{});  // a call never waits for an ender's exit
    pthread_t thread;
    return pthread_create(&thread, nullptr, [](void* arg) -> void* {
        ender_loop(*static_cast<Idle*>(arg));
        return nullptr;
    }, &s) == 0;
}

}  // namespace

bool hold_ender_for_fork(Clock::time_point until) {
    g_idle->lock.lock();
    return join_leaving(*g_idle, until) && !g_idle->lost;
}

void release_ender_after_fork() { g_idle->lock.unlock(); }

void join_enders_at_exit() {
    Idle& s = *g_idle;
    const std::lock_guard<std::mutex> lk(s.lock);
    // Those that left their loop before the gate closed: they only end their
    // threads' state; bounded all the same, since the exit never waits on
    // another thread's end. Any other ender sees the gate closed, under this
    // lock, before it would leave its loop, and stays.
    if (!join_leaving(s, Clock::now() + std::chrono::milliseconds(100))) {
        for (const pthread_t t : s.leaving) pthread_detach(t);
        s.leaving.clear();
    }
}

void note_scope_ended() {
    Idle& s = *g_idle;
    const std::lock_guard<std::mutex> lk(s.lock);
    ++s.uses;
    s.last = Clock::now();
    if (!s.ender && !gate().closed()) s.ender = start_ender(s);
}

}  // namespace zelk::pool_internal

namespace zelk {

using namespace pool_internal;

bool pool_workers_ended() {
    return g_ended_at.load(std::memory_order_seq_cst) == g_opens.load(std::memory_order_seq_cst);
}

std::chrono::milliseconds set_pool_idle_end_time(std::chrono::milliseconds idle) {
    guard_pool_at_exit();
    const auto old = std::chrono::milliseconds(g_idle_end_ms.exchange(idle.count()));
    const std::lock_guard<std::mutex> lk(g_idle->lock);
    g_idle->wake.notify_all();  // a shorter time applies to the ender asleep now
    return old;
}

}  // namespace zelk
