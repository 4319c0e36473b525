#include "core/container/pool_exit.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace zelk {

namespace {

// Never destroyed: threads may pass through the gate while exit() runs.
struct Gate {
    std::atomic<uint64_t> inside{0};
    std::atomic<bool> closed{false};
    std::mutex lock;
    std::condition_variable left;
};

Gate& gate() {
    static Gate* g = new Gate();
    return *g;
}

void leave() {
    Gate& g = gate();
    if (g.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && g.closed.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lk(g.lock);
        g.left.notify_all();
    }
}

bool enter() {
    guard_pool_at_exit();
    Gate& g = gate();
    // Counted before the check: the closing side sets the flag before it
    // reads the count, so one of the two always sees the other.
    g.inside.fetch_add(1, std::memory_order_seq_cst);
    if (g.closed.load(std::memory_order_seq_cst)) {
        leave();
        return false;
    }
    return true;
}

void on_exit() { close_pool_gate_for_exit(); }

// A forked child has only the forking thread: no one else is inside.
void after_fork_in_child() { gate().inside.store(0, std::memory_order_seq_cst); }

}  // namespace

void close_pool_gate_for_exit() {
    Gate& g = gate();
    g.closed.store(true, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lk(g.lock);
    g.left.wait(lk, [&] { return g.inside.load(std::memory_order_seq_cst) == 0; });
}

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
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    });
}

bool pool_exiting() { return gate().closed.load(std::memory_order_relaxed); }

ArchiveError pool_exiting_error() { return ArchiveError(IoError::other("the process is exiting")); }

PoolUse::PoolUse() : entered_(enter()) {}

PoolUse::~PoolUse() {
    if (entered_) leave();
}

ArchiveResult<CallArena> CallArena::create(uint32_t workers) {
    const PoolUse use;
    if (!use.ok()) return make_err(pool_exiting_error());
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
    if (!arena_) return;
    const PoolUse use;
    if (use.ok()) delete arena_;  // otherwise left to the exiting process
}

}  // namespace zelk
