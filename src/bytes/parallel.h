// Parallel loops on the thread-pool library, or on the calling thread alone.
//
// A process forked while the library's worker threads could not be stopped
// first holds a copy of the library's state as those threads left it, maybe
// half changed, and none of the threads: calling into it can crash or hang
// the child. Such a child marks the library off limits for its whole life;
// every loop of the decoders then runs its body on the calling thread, with
// the same results at one thread's speed. Every parallel loop and fork-join
// of the library's codecs goes through these.
//
// The loops also note when they may hand work to worker threads: until one
// does, the library has started none, and a fork can end it without waiting
// on any (core/pool/lifetime.h).
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <utility>

namespace zelk {

// False in a forked child whose copy of the thread-pool library must not be
// used (see above); true everywhere else.
bool pool_threads_usable();

// Puts the library off limits in this process, for good. Only called in a
// forked child, before any of its own code runs.
void mark_pool_threads_unusable();

// Notes that work may go to the library's worker threads from now on.
void note_pool_workers();

// Notes it when the current arena has room for workers.
void note_pool_loop();

// True once work may have gone to worker threads since the last
// `forget_pool_workers`, which is called when the library has ended them.
bool pool_workers_may_run();
void forget_pool_workers();

// tbb::parallel_for over `range`, or `body(range)` on the calling thread.
template <typename Range, typename Body, typename... Partitioner>
void pool_parallel_for(const Range& range, const Body& body, Partitioner&&... partitioner) {
    if (pool_threads_usable()) {
        note_pool_loop();
        tbb::parallel_for(range, body, std::forward<Partitioner>(partitioner)...);
    } else {
        body(range);
    }
}

// tbb::parallel_invoke of two functions, or both in turn.
template <typename A, typename B>
void pool_parallel_invoke(const A& a, const B& b) {
    if (pool_threads_usable()) {
        note_pool_loop();
        tbb::parallel_invoke(a, b);
    } else {
        a();
        b();
    }
}

// The threads the current arena can run at once; 1 on the calling thread alone.
inline int pool_max_concurrency() { return pool_threads_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace zelk
