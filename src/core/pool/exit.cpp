// Setting the pool up, and the process exit.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>

#include "core/pool/internal.h"
#include "fqzcomp/quality.h"

namespace zelk::pool_internal {

Lifetime* g_life = nullptr;

namespace {

void on_exit() {
    close_pool_gate_for_exit();
    if (pool_threads_usable()) {
        // An end of the workers under way finishes before the library's own
        // exit handlers run; later ones see the gate closed when they would
        // take the keepers. While one has them out, a handle of the exit's
        // own makes its wait for workers still in their arenas give up at
        // once (the library rereads its handles while it waits).
        keep_handle_for_exit();
        const std::lock_guard<std::mutex> lk(g_life->lock);
    }
    // After that end: the thread that ran it stays, and only those that
    // left before may still be exiting.
    join_enders_at_exit();
}

}  // namespace

}  // namespace zelk::pool_internal

namespace zelk {

using namespace pool_internal;

void guard_pool_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_life = new Lifetime();
        make_keepers();  // no other thread of the module uses the library yet
        make_idle();
        // Start the library once first, so that whatever it registers for
        // exit on first use is registered before this handler, and so is
        // destroyed after it has run. Then end it again: the importing
        // thread keeps nothing, and a fork finds the library ended.
        try {
            tbb::task_arena warm(1);
            warm.initialize();
        } catch (const std::exception&) {
            // Reported by the decode that needs it.
        }
        release_thread_state();
        {
            const std::lock_guard<std::mutex> lk(g_life->lock);
            Handles mine;
            if (take_keepers(mine)) (void)end_workers_locked(g_opens.load(), mine);  // no worker was started: returns at once
        }
        std::atexit(on_exit);
        // The quality tables' handlers lock their pool around a fork; they
        // are registered first so that they run after this wait, which
        // decodes that use that pool may need to end.
        register_quality_table_fork_handlers();
        register_pool_fork_handlers();
    });
}

}  // namespace zelk
