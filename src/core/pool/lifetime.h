// The thread pool's lifetime: every use of the pool library (oneTBB) by the
// module, from the first call to the process exit, and across forks.
//
// Scopes and the exit. exit() runs the library's static destructors while
// other threads may still be starting or using task arenas (a daemon Python
// thread inside a decode, a Reader's decode thread); an arena initialised
// against half-destroyed library state aborts the process. So every use of
// the library by a decode goes through a `PoolUse` scope: an exit handler,
// registered after the library is loaded (so it runs before the library's
// destructors), closes the gate and waits until no thread is inside one.
// Once closed, no scope opens again: the decode fails instead ("the process
// is exiting"), and an arena that would be terminated is left to the
// process. A scope must never wait on another thread of the process that
// may itself be stopped by the exit (the interpreter lock, a record
// consumer): scopes cover the compute only, never input, output or a channel.
//
// Arenas. A call runs in an arena of its own (`CallArena`), or, for one row
// group or one coded stream at a time, in an arena its calling thread keeps
// between calls (`run_in_thread_arena`), so that the workers stay with it.
// Every arena of the module counts the workers in it as they enter and leave.
//
// The idle end. A background thread ends the workers and the scheduler once
// no scope has ended for `set_pool_idle_end_time` (a second), no arena is
// alive and the workers have left the module's arenas; it waits for that
// last holding nothing. Every caller's thread gives up its own state in the
// library when its outermost scope ends, so no thread keeps the library from
// ending between calls. Neither a call nor the exit waits for the end: a
// scope that opens meanwhile makes it give up, and new scopes are held back
// only while the end ends the thread arenas and takes its handles out.
// Once the exit has begun the background thread never exits (a thread's
// exit goes through the library's allocator): the exit waits, briefly, only
// for one that left before.
//
// Scheduler handles. The library ends its workers only through `finalize` on
// the last of its scheduler handles. In the library's release built on, a
// handle made into an empty list of them, or the last one dropped, can hang
// for good with a thread that starts the scheduler (the two take the same
// two locks in opposite orders). So a handle of the module's stays in the
// list whenever a scope may run: the end takes its own out only while no
// scope is inside, a scope that opens meanwhile puts one of its own in
// before it touches the library, and the end puts one back after its
// finalize unless a scope's already is.
//
// Forks. A fork copies the library's state as its threads left it, but none
// of its worker threads: a child that calls into that copy can crash or
// hang. So a child is left off the library (its decodes run on the calling
// thread, see bytes/parallel.h) unless, at the fork, the library holds no
// scheduler and no worker: once the process has been idle for a while, or
// where no worker has been started since the pool last ended (the fork then
// ends the scheduler itself, waiting on no worker). A fork never waits on
// workers at work: it waits, for a bounded while, until no thread is inside
// a scope (new scopes, but for nested ones, wait for the fork to be done).
// The library's allocator has no fork handlers, and a thread exiting at the
// fork could leave its locks held in the child: so a fork also waits, a few
// tens of milliseconds at most, for an end of the workers under way (new
// scopes are not held back meanwhile) and then for the thread that ended
// them to be gone (they are). That covers an end on a machine that is not
// overloaded; under heavy load an end can last seconds, and the fork goes on
// without it, its child off the library, as it is when that thread is still
// exiting.
//
// The files: see internal.h.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "bytes/error.h"
#include "bytes/parallel.h"
#include "bytes/result.h"

namespace zelk {

// A gate that threads pass while they use something that exit tears down:
// `close_and_wait` shuts it and waits until every thread inside has left;
// `enter` fails once it is shut. Gates live as long as the process.
class ExitGate {
public:
    bool enter();
    void leave();
    void close_and_wait();
    bool closed() const { return closed_.load(std::memory_order_relaxed); }
    void reopen() { closed_.store(false, std::memory_order_seq_cst); }
    // In a forked child: of the threads that were inside, only the forking
    // one exists, inside `n` scopes.
    void keep(uint64_t n) { inside_.store(n, std::memory_order_seq_cst); }
    uint64_t inside() const { return inside_.load(std::memory_order_seq_cst); }

private:
    std::atomic<uint64_t> inside_{0};
    std::atomic<bool> closed_{false};
    std::mutex lock_;
    std::condition_variable left_;
};

// Registers the exit handler once per process. Called when the module is
// loaded; the first `PoolUse` also calls it.
void guard_pool_at_exit();

// The error of a decode refused because the process is exiting.
ArchiveError pool_exiting_error();

// True once the process has begun to exit: long work inside a `PoolUse`
// checks it between its steps and ends early, since exit waits for it.
bool pool_exiting();

// One stretch of work on the thread-pool library. `ok()` is false once the
// process has begun to exit: the work must not be started.
class PoolUse {
public:
    PoolUse();
    ~PoolUse();
    PoolUse(const PoolUse&) = delete;
    PoolUse& operator=(const PoolUse&) = delete;
    bool ok() const { return entered_; }

private:
    bool entered_;
};

// Runs `f` inside a `PoolUse`; the exiting error when refused.
template <typename F>
ArchiveResult<Unit> with_pool(F&& f) {
    const PoolUse use;
    if (!use.ok()) return make_err(pool_exiting_error());
    f();
    return Unit{};
}

// Runs `f` in an arena of the calling thread's own that spans every
// processor: the loops of calls that have no arena of their own (one row
// group, one coded stream, an estimate). The arena outlives the call, so
// that the workers it took stay with it for the next call; it is ended with
// the workers. Inside a scope; nested in another arena, `f` runs where it is.
void run_in_thread_arena(const std::function<void()>& f);

// `run_in_thread_arena` inside a `PoolUse`; the exiting error when refused.
template <typename F>
ArchiveResult<Unit> with_thread_arena(F&& f) {
    return with_pool([&] { run_in_thread_arena(f); });
}

// A task arena of the module's whose workers are counted (arenas.cpp).
class ObservedArena;
tbb::task_arena& task_arena_of(ObservedArena& a);

// A task arena of a decode call whose creation, every `execute` and whose
// end each run inside a `PoolUse`. After exit has begun the arena is not
// terminated (the library may be gone): it is left to the process. Where the
// library is off limits (a forked child, see above) `execute` runs its work
// on the calling thread, and an arena made before the fork is left alone.
class CallArena {
public:
    // An initialised arena of `workers` threads; Io errors when the library
    // cannot start it or the process is exiting.
    static ArchiveResult<CallArena> create(uint32_t workers);
    CallArena(CallArena&& o) noexcept : arena_(std::exchange(o.arena_, nullptr)) {}
    CallArena& operator=(CallArena&&) = delete;
    CallArena(const CallArena&) = delete;
    ~CallArena();

    // Runs `f` in the arena; the exiting error when refused.
    template <typename F>
    ArchiveResult<Unit> execute(F&& f);

private:
    explicit CallArena(ObservedArena* a) : arena_(a) {}
    ObservedArena* arena_;  // null where the library is off limits
};

template <typename F>
ArchiveResult<Unit> CallArena::execute(F&& f) {
    return with_pool([&] {
        if (arena_ && pool_threads_usable()) {
            task_arena_of(*arena_).execute(std::forward<F>(f));
        } else {
            f();
        }
    });
}

// For tests: closes the gate as the exit handler does and waits for the
// threads inside it to leave.
void close_pool_gate_for_exit();

// True while the library holds no scheduler and no worker thread: a fork now
// gives a child that starts workers of its own.
bool pool_workers_ended();

// How long the process stays idle before the workers are ended; the old
// value. For tests.
std::chrono::milliseconds set_pool_idle_end_time(std::chrono::milliseconds idle);

// How long a fork waits, in all, for an end of the workers under way and the
// exit of the thread that ended them; the old value. For tests.
std::chrono::milliseconds set_pool_fork_end_wait(std::chrono::milliseconds wait);

}  // namespace zelk
