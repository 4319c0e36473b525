// The exit gate: threads pass it while they use the library, and the exit
// shuts it and waits for them.
#include <mutex>

#include "core/pool/internal.h"

namespace zelk::pool_internal {

// Never destroyed: threads may pass through the gate while exit() runs.
ExitGate& gate() {
    static ExitGate* g = new ExitGate();
    return *g;
}

}  // namespace zelk::pool_internal

namespace zelk {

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

void close_pool_gate_for_exit() { pool_internal::gate().close_and_wait(); }

bool pool_exiting() { return pool_internal::gate().closed(); }

ArchiveError pool_exiting_error() { return ArchiveError(IoError::other("the process is exiting")); }

}  // namespace zelk
