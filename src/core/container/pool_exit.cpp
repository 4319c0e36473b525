#include "core/container/pool_exit.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>

namespace zelk {

namespace {

// Never destroyed: threads may pass through the gate while exit() runs.
ExitGate& gate() {
    static ExitGate* g = new ExitGate();
    return *g;
}

void on_exit() { close_pool_gate_for_exit(); }

void after_fork_in_child() { gate().forget_other_threads(); }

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
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    });
}

bool pool_exiting() { return gate().closed(); }

ArchiveError pool_exiting_error() { return ArchiveError(IoError::other("the process is exiting")); }

PoolUse::PoolUse() {
    guard_pool_at_exit();
    entered_ = gate().enter();
}

PoolUse::~PoolUse() {
    if (entered_) gate().leave();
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
