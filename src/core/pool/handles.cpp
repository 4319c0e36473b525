// The module's scheduler handles in the library's list of them.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

namespace {

// The module's handles in the library's list of them. That list must never
// run empty while a thread may start the scheduler: in the library's release
// built on, making a handle into an empty list, or dropping the last one,
// takes the list's lock and then the scheduler's, and starting a scheduler
// takes them the other way round; the two can hang each other for good. So
// `held` is never empty while `out` is false. An end of the workers takes the
// held handles out, under `lock` and only while no scope is inside and new
// ones are held back, and sets `out`; a scope that opens while `out` is set
// first puts a handle of its own in `held`, under `lock`, before it touches
// the library. Thus a handle made while the list may be empty is made under
// `lock` with `held` empty, when no scope has got past that step, so no
// thread of the module is in the library; and none is ever dropped while it
// may be the last. After its finalize the end puts a handle back in `held`
// unless a scope's already is, and clears `out`.
struct Keepers {
    std::mutex lock;
    std::atomic<bool> out{true};
    std::list<tbb::task_scheduler_handle> held;
};
Keepers* g_keepers = nullptr;  // never destroyed; a forked child off the library makes a new one

// Puts a new handle in `held`; false when there is no room for one. Under
// the keepers' lock; the list node is made first, so that no handle is ever
// made that would have to be dropped again.
bool add_keeper_locked() {
    auto& held = g_keepers->held;
    try {
        held.emplace_back();
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        held.back() = tbb::task_scheduler_handle{tbb::attach{}};
    } catch (const std::exception&) {
        held.pop_back();  // empty: dropping it calls nothing
        return false;
    }
    return true;
}

}  // namespace

void make_keepers() {
    g_keepers = new Keepers();
    const std::lock_guard<std::mutex> lk(g_keepers->lock);
    if (add_keeper_locked()) g_keepers->out.store(false, std::memory_order_seq_cst);
    // Else scopes put in their own until an end makes one.
}

void forget_keepers_in_child() { g_keepers = new Keepers(); }

void keep_handle_for_scope() {
    Keepers& k = *g_keepers;
    for (;;) {
        if (!k.out.load(std::memory_order_seq_cst)) return;
        {
            const std::lock_guard<std::mutex> lk(k.lock);
            if (!k.out.load(std::memory_order_relaxed) || !k.held.empty() || add_keeper_locked()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool take_keepers(Handles& mine) {
    Keepers& k = *g_keepers;
    const std::lock_guard<std::mutex> lk(k.lock);
    if (gate().closed()) return false;
    if (k.held.empty() && !add_keeper_locked()) return false;
    k.out.store(true, std::memory_order_seq_cst);
    mine.splice(mine.end(), k.held);
    return true;
}

void restore_keepers() {
    Keepers& k = *g_keepers;
    const std::lock_guard<std::mutex> lk(k.lock);
    if (k.held.empty() && !add_keeper_locked()) return;
    k.out.store(false, std::memory_order_seq_cst);
}

// Ends the calling thread's own state in the library through a handle of its
// own, which would otherwise stay until the thread exits and keep the
// workers from being ended. Inside a scope, so a kept handle is in the
// library's list: making and finalizing this one neither starts nor waits
// for the end of the workers, and returns at once.
void release_thread_state() {
    if (tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized) return;
    try {
        tbb::task_scheduler_handle handle{tbb::attach{}};
        (void)tbb::finalize(handle, std::nothrow);
    } catch (const std::exception&) {
        // No room for a handle: the state stays until the thread's next call
        // or its end.
    }
}

void keep_handle_for_exit() {
    Keepers& k = *g_keepers;
    const std::lock_guard<std::mutex> lk(k.lock);
    if (k.out.load(std::memory_order_relaxed) && k.held.empty()) (void)add_keeper_locked();
}

}  // namespace zelk::pool_internal
