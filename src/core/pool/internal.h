// What the files of core/pool/ share among themselves; nothing outside the
// folder includes this. lifetime.h tells the design.
//
//   gate.cpp      the exit gate
//   scope.cpp     scopes (`PoolUse`): the count of them, and holds on new ones
//   arenas.cpp    the module's arenas, their workers counted; call arenas
//   handles.cpp   the module's scheduler handles in the library's list
//   idle_end.cpp  the background end of the workers
//   fork.cpp      the fork handlers
//   exit.cpp      setting the pool up; the exit handler
#pragma once

#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/pool/lifetime.h"

namespace zelk::pool_internal {

using Clock = std::chrono::steady_clock;
using Handles = std::list<tbb::task_scheduler_handle>;

// ---- gate.cpp
// The gate of every scope. Never destroyed: threads may pass through it
// while exit() runs.
ExitGate& gate();

// ---- scope.cpp
// Scopes the calling thread is inside now.
extern thread_local constinit uint32_t t_depth;

// Threads holding new scopes back: forks under way (threads may fork at
// once) and the background end of the workers while it ends the thread
// arenas and takes the keepers out. New outermost scopes wait while any does.
extern std::atomic<uint32_t> g_holds;

// Outermost scopes opened so far. A scope that opens while an end is under
// way counts, so an end that races a new call is never taken for an ended
// pool (idle_end.cpp).
extern std::atomic<uint64_t> g_opens;

// ---- exit.cpp
// The library ends its workers and scheduler only through `finalize` on the
// last of its scheduler handles, and then waits for every worker to wind
// down. `finalize` on any handle also ends the calling thread's own state
// (the arena it was given on first use), and while another handle lives it
// returns at once. Ends of the workers, the fork's and the exit's use of
// them run under `lock`: the library's finalize is not safe against a
// concurrent one on the last handle.
struct Lifetime {
    std::mutex lock;
};
extern Lifetime* g_life;  // made once with the exit handler; never destroyed

// ---- arenas.cpp
// Arenas of decode calls now alive: the library cannot end its workers under them.
extern std::atomic<uint64_t> g_live_arenas;

// Workers now inside arenas of the module's.
extern std::atomic<int64_t> g_workers_inside;

// Deletes the ended arenas that no worker is in any more. Inside a scope or
// under the lifetime lock.
void reap_retired();

// Ends the arenas of `run_in_thread_arena`. No thread inside a scope and
// new scopes held back, so none runs in them or enters one.
void end_thread_arenas();

// ---- handles.cpp
// The first keeper, when the pool is set up: no other thread of the module
// uses the library yet.
void make_keepers();

// In a forked child that is off the library: fresh keepers, no handle (the
// parent's end may have held their lock).
void forget_keepers_in_child();

// An outermost scope opens: while an end has the keepers out, a handle must
// be in the library's list before the scope touches the library. With no
// room for one it waits until the end has put one back or there is room.
void keep_handle_for_scope();

// Takes the held handles out into `mine` for an end of the workers, and sets
// `out`. Lifetime lock held, no scope inside and new ones held back, so a
// handle made here when none is held touches a library no thread of the
// module is in. False, with nothing taken, when the process has begun to
// exit (it keeps a handle in the list) or there is no room for a handle.
bool take_keepers(Handles& mine);

// After an end's finalize: a handle back in `held` (a scope's, or a new one
// while none has opened since the end took the keepers), and `out` cleared.
// With no room for a handle, `out` stays set and scopes put in their own.
void restore_keepers();

// The exit, once no scope is inside: while an end has the keepers out and
// no scope put one in, a handle of the exit's own (left to the process).
void keep_handle_for_exit();

// Ends the calling thread's own state in the library, which would otherwise
// stay until the thread exits and keep the workers from being ended.
void release_thread_state();

// ---- idle_end.cpp
// A fresh record of scope ends: when the pool is set up, and in a forked
// child (the parent's ender, which may have held the old one's lock, is not
// there).
void make_idle();

// Ends the workers and the scheduler through `mine`, the keepers taken out
// by `take_keepers`. Lifetime lock held, no arena of the module alive;
// `opens` is `g_opens` when nothing held the library. True when the workers
// of the scheduler that was are gone.
bool end_workers_locked(uint64_t opens, Handles& mine);

// An outermost scope has ended: the idle time starts again.
void note_scope_ended();

// Before a fork: the background thread ending the workers neither exits
// across the fork nor, if it can be helped, is still exiting at it. A
// thread's exit goes through the library's allocator, which has no fork
// handlers, and the ender exits right after an end, just when a fork that
// waited for the end goes ahead. Takes the record's lock, kept until
// `release_ender_after_fork` in the parent (the child makes a new record),
// and joins the enders that have left their loop and are gone by `until`.
// False when one may still be exiting: the child must then leave the
// library alone. The record is made before the fork handlers are registered.
bool hold_ender_for_fork(Clock::time_point until);
void release_ender_after_fork();

// At exit, once the gate is closed and no end is under way: joins the
// enders that left their loop before, a bounded while, so that none exits
// during the libraries' own exit handlers. The ender still in its loop, if
// any, never exits now.
void join_enders_at_exit();

// ---- fork.cpp
void register_pool_fork_handlers();

}  // namespace zelk::pool_internal
