#include "core/container/pool_exit.h"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "fqzcomp/quality.h"

namespace zelk {

namespace {

// Never destroyed: threads may pass through the gate while exit() runs.
ExitGate& gate() {
    static ExitGate* g = new ExitGate();
    return *g;
}

void on_exit() { close_pool_gate_for_exit(); }

// Scopes the calling thread is inside now.
thread_local uint32_t t_depth = 0;

// Forks under way (threads may fork at once); new scopes wait while any is.
std::atomic<uint32_t> g_forking{0};

// The longest a fork waits for the compute in hand (one step of a decode).
constexpr auto kForkWait = std::chrono::seconds(2);

// Decided before a fork, on the forking thread: whether the child must leave
// the library alone.
thread_local bool t_child_off_pool = false;

// Ends the library's worker threads and its scheduler; true when they are
// gone. The library refuses at once, without waiting, while arenas or
// threads of its own are still in use elsewhere in the process.
bool end_pool_threads() {
    try {
        tbb::task_scheduler_handle handle{tbb::attach{}};
        return tbb::finalize(handle, std::nothrow);
    } catch (const std::exception&) {
        return false;
    }
}

void before_fork() {
    g_forking.fetch_add(1, std::memory_order_seq_cst);
    t_child_off_pool = true;
    // The forking thread's own scope never ends here; and a child of a child
    // that is off the library stays off it.
    if (t_depth > 0 || !pool_threads_usable()) return;
    const auto until = std::chrono::steady_clock::now() + kForkWait;
    while (gate().inside() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Given up: work is in flight, the workers cannot be ended.
    if (gate().inside() > 0) return;
    // No scope can open until the fork is done, so none of this process's
    // decodes calls into the library between here and the fork.
    t_child_off_pool = !end_pool_threads();
}

void after_fork_in_parent() { g_forking.fetch_sub(1, std::memory_order_seq_cst); }

void after_fork_in_child() {
    if (t_child_off_pool) mark_pool_threads_unusable();
    gate().forget_other_threads();
    g_forking.store(0, std::memory_order_seq_cst);  // the other forking threads are not here
}

}  // namespace

bool ExitGate::enter() {
    // Counted before the check: the closing side sets the flag before it
    // reads the count, so one of the two always sees the other.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        leave();
        return false;
    }
    return true;
}

void ExitGate::leave() {
    if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lk(lock_);
        left_.notify_all();
    }
}

void ExitGate::close_and_wait() {
    closed_.store(true, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lk(lock_);
    left_.wait(lk, [&] { return inside_.load(std::memory_order_seq_cst) == 0; });
}

void close_pool_gate_for_exit() { gate().close_and_wait(); }

void guard_pool_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Start the library once first, so that whatever it registers for
        // exit on first use is registered before this handler, and so is
        // destroyed after it has run.
        try {
            tbb::task_arena warm(1);
            warm.initialize();
        } catch (const std::exception&) {
            // Reported by the decode that needs it.
        }
        std::atexit(on_exit);
        // The quality tables' handlers lock their pool around a fork; they
        // are registered first so that they run after this wait, which
        // decodes that use that pool may need to end.
        register_quality_table_fork_handlers();
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
}

bool pool_exiting() { return gate().closed(); }

ArchiveError pool_exiting_error() { return ArchiveError(IoError::other("the process is exiting")); }

PoolUse::PoolUse() {
    guard_pool_at_exit();
    // Counted before the fork flag is read, as the gate does with exit: a
    // fork either sees this thread inside or this thread sees the fork.
    for (;;) {
        entered_ = gate().enter();
        if (!entered_ || t_depth > 0 || g_forking.load(std::memory_order_seq_cst) == 0) break;
        gate().leave();
        while (g_forking.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (entered_) ++t_depth;
}

PoolUse::~PoolUse() {
    if (!entered_) return;
    --t_depth;
    gate().leave();
}

ArchiveResult<CallArena> CallArena::create(uint32_t workers) {
    const PoolUse use;
    if (!use.ok()) return make_err(pool_exiting_error());
    if (!pool_threads_usable()) return CallArena(nullptr);
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
    try {
        arena->initialize();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The scheduler could not start its threads.
        return make_err(ArchiveError(IoError::other(e.what())));
    }
    return CallArena(arena.release());
}

CallArena::~CallArena() {
    // An arena made before a fork that put the library off limits belongs
    // to the copied state: it is left to the process.
    if (!arena_ || !pool_threads_usable()) return;
    const PoolUse use;
    if (use.ok()) delete arena_;  // otherwise left to the exiting process
}

}  // namespace zelk
