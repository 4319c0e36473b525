#include "core/pool/lifetime.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <list>
#include <new>
#include <thread>
#include <vector>

#include "fqzcomp/quality.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: threads may pass through the gate while exit() runs.
ExitGate& gate() {
    static ExitGate* g = new ExitGate();
    return *g;
}

// Scopes the calling thread is inside now.
thread_local uint32_t t_depth = 0;

// Threads holding new scopes back: forks under way (threads may fork at
// once) and the background end of the workers while it ends the thread
// arenas. New outermost scopes wait while any does.
std::atomic<uint32_t> g_holds{0};

// The longest a fork waits for the compute in hand (one step of a decode).
constexpr auto kForkWait = std::chrono::seconds(2);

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
Lifetime* g_life = nullptr;  // made once with the exit handler; never destroyed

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
Keepers* g_keepers = nullptr;  // as g_life

// Outermost scopes opened so far, and their count when the workers were last
// ended: the pool is ended while the two are equal. A scope that opens while
// an end is under way counts, so an end that races a new call is never taken
// for an ended pool.
std::atomic<uint64_t> g_opens{0};
std::atomic<uint64_t> g_ended_at{~uint64_t{0}};

// Arenas of decode calls now alive: the library cannot end its workers under them.
std::atomic<uint64_t> g_live_arenas{0};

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
};
Idle* g_idle = nullptr;

// Decided before a fork, on the forking thread: whether the child must leave
// the library alone, and whether the fork holds the lifetime lock.
thread_local bool t_child_off_pool = false;
thread_local bool t_fork_locked = false;

}  // namespace

// An arena of the module's whose workers are counted as they enter and
// leave: after a call they stay in its arena for a while, spinning (on a
// loaded machine, seconds), and the end of the workers waits for none of
// them. An ended arena is kept, terminated, until its last worker has left,
// so that every leave is counted.
class ObservedArena final : public tbb::task_scheduler_observer {
public:
    explicit ObservedArena(int threads) : tbb::task_scheduler_observer(arena_), arena_(threads) {}
    ObservedArena(const ObservedArena&) = delete;
    ObservedArena& operator=(const ObservedArena&) = delete;
    ~ObservedArena() override { observe(false); }

    tbb::task_arena& arena() { return arena_; }
    // Initialises the arena and starts counting; throws what the library does.
    void start() {
        arena_.initialize();
        observe(true);
    }
    int64_t workers_inside() const { return inside_.load(std::memory_order_seq_cst); }

    void on_scheduler_entry(bool worker) override;
    void on_scheduler_exit(bool worker) override;

private:
    std::atomic<int64_t> inside_{0};
    tbb::task_arena arena_;  // made before the observer base uses it
};

tbb::task_arena& task_arena_of(ObservedArena& a) { return a.arena(); }

namespace {

// Workers now inside arenas of the module's.
std::atomic<int64_t> g_workers_inside{0};

}  // namespace

void ObservedArena::on_scheduler_entry(bool worker) {
    if (!worker) return;
    inside_.fetch_add(1, std::memory_order_seq_cst);
    g_workers_inside.fetch_add(1, std::memory_order_seq_cst);
}

void ObservedArena::on_scheduler_exit(bool worker) {
    if (!worker) return;
    g_workers_inside.fetch_sub(1, std::memory_order_seq_cst);
    inside_.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {

// Pointers under a lock of their own. Lists of these are never destroyed:
// threads may use them while the process exits.
template <typename T>
struct LockedList {
    std::mutex lock;
    std::vector<T*> all;
};

// Ended arenas whose workers have not all left yet.
LockedList<ObservedArena>& retired() {
    static auto* p = new LockedList<ObservedArena>();
    return *p;
}

// Deletes the ended arenas that no worker is in any more. Inside a scope or
// under the lifetime lock.
void reap_retired() {
    std::vector<ObservedArena*> gone;
    {
        const std::lock_guard<std::mutex> lk(retired().lock);
        auto& all = retired().all;
        auto keep = std::partition(all.begin(), all.end(), [](ObservedArena* a) { return a->workers_inside() > 0; });
        gone.assign(keep, all.end());
        all.erase(keep, all.end());
    }
    for (ObservedArena* a : gone) delete a;
}

// Ends an arena: the workers still in it leave when they find no work.
void retire(ObservedArena* a) {
    a->arena().terminate();
    {
        const std::lock_guard<std::mutex> lk(retired().lock);
        retired().all.push_back(a);
    }
    reap_retired();
}

// The arenas of `run_in_thread_arena`, one slot per thread that ran one;
// each arena is ended with the workers, and made again by its thread's next
// call.
struct ThreadArenaSlot {
    std::atomic<ObservedArena*> arena{nullptr};
};
LockedList<ThreadArenaSlot>& thread_arenas() {
    static auto* p = new LockedList<ThreadArenaSlot>();
    return *p;
}

// The calling thread's slot; its arena is ended when the thread ends, unless
// the process is exiting or off the library (then left to it).
struct ThreadArena {
    ThreadArenaSlot* slot = nullptr;
    ~ThreadArena() {
        if (!slot || !pool_threads_usable()) return;
        const PoolUse use;
        if (!use.ok()) return;
        {
            const std::lock_guard<std::mutex> lk(thread_arenas().lock);
            auto& all = thread_arenas().all;
            all.erase(std::remove(all.begin(), all.end(), slot), all.end());
        }
        if (ObservedArena* a = slot->arena.load()) retire(a);
        delete slot;
    }
};
thread_local ThreadArena t_arena;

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

// An outermost scope opens: while an end has the keepers out, a handle must
// be in the library's list before the scope touches the library. With no room
// for one it waits until the end has put one back or there is room.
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

// Takes the held handles out into `mine` for an end of the workers, and sets
// `out`. Lifetime lock held, no scope inside and new ones held back, so a
// handle made here when none is held touches a library no thread of the
// module is in. False, with nothing taken, when the process has begun to exit
// (it keeps a handle in the list) or there is no room for a handle.
bool take_keepers(std::list<tbb::task_scheduler_handle>& mine) {
    Keepers& k = *g_keepers;
    const std::lock_guard<std::mutex> lk(k.lock);
    if (gate().closed()) return false;
    if (k.held.empty() && !add_keeper_locked()) return false;
    k.out.store(true, std::memory_order_seq_cst);
    mine.splice(mine.end(), k.held);
    return true;
}

// After an end's finalize: a handle back in `held` (a scope's, or a new one
// while none has opened since the end took the keepers), and `out` cleared.
// With no room for a handle, `out` stays set and scopes put in their own.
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

// Ends the arenas of `run_in_thread_arena`. No thread inside a scope and
// new scopes held back, so none runs in them or enters one.
void end_thread_arenas() {
    const std::lock_guard<std::mutex> lk(thread_arenas().lock);
    for (ThreadArenaSlot* slot : thread_arenas().all) {
        if (ObservedArena* a = slot->arena.exchange(nullptr)) retire(a);
    }
}

// Ends the workers and the scheduler through `mine`, the keepers taken out
// by `take_keepers`. Lifetime lock held, no arena of the module alive; `opens`
// is the count of scopes opened when nothing held the library. New scopes
// may open meanwhile: one that does keeps a handle in the list, which makes
// the library's wait give up, or starts a scheduler of its own, and the pool
// is then not taken for ended. True when the workers of the scheduler that
// was are gone.
bool end_workers_locked(uint64_t opens, std::list<tbb::task_scheduler_handle>& mine) {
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
// back only while the thread arenas are ended, never during that wait.
void end_workers_if_idle() {
    if (!wait_for_workers_to_leave()) return;
    const std::lock_guard<std::mutex> lk(g_life->lock);
    if (gate().closed() || !pool_threads_usable() || pool_workers_ended()) return;
    g_holds.fetch_add(1, std::memory_order_seq_cst);
    const bool idle = gate().inside() == 0 && g_live_arenas.load(std::memory_order_seq_cst) == 0;
    const uint64_t opens = g_opens.load(std::memory_order_seq_cst);
    std::list<tbb::task_scheduler_handle> mine;
    bool taken = false;
    if (idle) {
        end_thread_arenas();
        taken = take_keepers(mine);
    }
    g_holds.fetch_sub(1, std::memory_order_seq_cst);
    if (taken) (void)end_workers_locked(opens, mine);
}

// Waits until no scope has ended for the idle time, ends the workers, and
// exits; or waits again if a scope ended meanwhile. A scope still open or an
// arena still alive ends it later, and that end starts a new ender.
void ender_loop(Idle& s) {
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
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
    s.ender = false;
}

bool start_ender(Idle& s) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, [](void* arg) -> void* {
        ender_loop(*static_cast<Idle*>(arg));
        return nullptr;
    }, &s) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// An outermost scope has ended: the idle time starts again.
void note_scope_ended() {
    Idle& s = *g_idle;
    const std::lock_guard<std::mutex> lk(s.lock);
    ++s.uses;
    s.last = Clock::now();
    if (!s.ender && !gate().closed()) s.ender = start_ender(s);
}

void on_exit() {
    close_pool_gate_for_exit();
    if (!pool_threads_usable()) return;
    // An end of the workers under way finishes before the library's own
    // exit handlers run; later ones see the gate closed when they would take
    // the keepers. While one has them out, a handle of the exit's own makes
    // its wait for workers still in their arenas give up at once (the
    // library rereads its handles while it waits). No scope is inside any
    // more, so none is starting the scheduler as it is made.
    {
        Keepers& k = *g_keepers;
        const std::lock_guard<std::mutex> lk(k.lock);
        if (k.out.load(std::memory_order_relaxed) && k.held.empty()) (void)add_keeper_locked();
    }
    const std::lock_guard<std::mutex> lk(g_life->lock);
}

void before_fork() {
    g_holds.fetch_add(1, std::memory_order_seq_cst);
    t_child_off_pool = true;
    t_fork_locked = false;
    // The forking thread's own scope never ends here; and a child of a child
    // that is off the library stays off it.
    if (t_depth > 0 || !pool_threads_usable() || gate().closed()) return;
    const auto until = Clock::now() + kForkWait;
    while (gate().inside() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Given up: work is in flight.
    if (gate().inside() > 0) return;
    // Taken: the workers are being ended right now.
    if (!g_life->lock.try_lock()) return;
    t_fork_locked = true;
    // No scope can open until the fork is done, so none of this process's
    // decodes calls into the library between here and the fork. With no
    // worker started, ending the scheduler waits on none.
    if (!pool_workers_ended() && !pool_workers_may_run() && g_live_arenas.load(std::memory_order_seq_cst) == 0) {
        end_thread_arenas();
        std::list<tbb::task_scheduler_handle> mine;
        if (take_keepers(mine)) (void)end_workers_locked(g_opens.load(std::memory_order_seq_cst), mine);
    }
    t_child_off_pool = !pool_workers_ended();
}

void after_fork_in_parent() {
    if (t_fork_locked) g_life->lock.unlock();
    g_holds.fetch_sub(1, std::memory_order_seq_cst);
}

void after_fork_in_child() {
    if (t_fork_locked) {
        g_life->lock.unlock();
    } else {
        // Another thread of the parent may have held it, and the keepers'
        // lock too; the child is off the library and keeps no handle.
        g_life = new Lifetime();
        g_keepers = new Keepers();
    }
    if (t_child_off_pool) mark_pool_threads_unusable();
    gate().keep(t_depth);
    g_holds.store(0, std::memory_order_seq_cst);  // the other forking threads are not here
    g_idle = new Idle();  // nor is the parent's ender, which may have held the old one's lock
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
        g_life = new Lifetime();
        g_keepers = new Keepers();
        g_idle = new Idle();
        // No other thread of the module uses the library yet.
        {
            const std::lock_guard<std::mutex> lk(g_keepers->lock);
            if (add_keeper_locked()) g_keepers->out.store(false, std::memory_order_seq_cst);
            // Else scopes put in their own until an end makes one.
        }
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
            std::list<tbb::task_scheduler_handle> mine;
            if (take_keepers(mine)) (void)end_workers_locked(g_opens.load(), mine);  // no worker was started: returns at once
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
        if (!entered_ || t_depth > 0 || g_holds.load(std::memory_order_seq_cst) == 0) break;
        gate().leave();
        while (g_holds.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The library may start its scheduler again from here on.
    if (entered_ && t_depth++ == 0) {
        g_opens.fetch_add(1, std::memory_order_seq_cst);
        if (pool_threads_usable()) keep_handle_for_scope();
    }
}

PoolUse::~PoolUse() {
    if (!entered_) return;
    if (--t_depth > 0 || !pool_threads_usable()) {
        gate().leave();
        return;
    }
    // Given up inside the gate, so that neither exit nor an end of the
    // workers runs under it.
    release_thread_state();
    gate().leave();
    note_scope_ended();
}

void run_in_thread_arena(const std::function<void()>& f) {
    if (t_depth != 1 || !pool_threads_usable()) {
        f();
        return;
    }
    if (!t_arena.slot) {
        auto slot = std::make_unique<ThreadArenaSlot>();
        const std::lock_guard<std::mutex> lk(thread_arenas().lock);
        thread_arenas().all.push_back(slot.get());
        t_arena.slot = slot.release();
    }
    ObservedArena* a = t_arena.slot->arena.load(std::memory_order_seq_cst);
    if (!a) {
        auto made = std::make_unique<ObservedArena>(int{tbb::task_arena::automatic});  // a copy: the constant has no definition to bind to
        made->start();
        a = made.release();
        t_arena.slot->arena.store(a, std::memory_order_seq_cst);
    }
    a->arena().execute(f);
}

ArchiveResult<CallArena> CallArena::create(uint32_t workers) {
    const PoolUse use;
    if (!use.ok()) return make_err(pool_exiting_error());
    if (!pool_threads_usable()) return CallArena(nullptr);
    auto arena = std::make_unique<ObservedArena>(static_cast<int>(workers));
    try {
        arena->start();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The scheduler could not start its threads.
        return make_err(ArchiveError(IoError::other(e.what())));
    }
    if (workers > 1) note_pool_workers();
    g_live_arenas.fetch_add(1, std::memory_order_seq_cst);
    return CallArena(arena.release());
}

CallArena::~CallArena() {
    // An arena made before a fork that put the library off limits belongs
    // to the copied state: it is left to the process.
    if (!arena_ || !pool_threads_usable()) return;
    const PoolUse use;
    if (!use.ok()) return;  // left to the exiting process
    retire(arena_);
    g_live_arenas.fetch_sub(1, std::memory_order_seq_cst);
}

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
