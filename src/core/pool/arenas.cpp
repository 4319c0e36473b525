// The module's arenas: each call's, and each calling thread's own; their
// workers are counted as they enter and leave.
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/pool/internal.h"

namespace zelk {

// An arena of the module's whose workers are counted as they enter and
// leave: after a call they stay in its arena for a while, spinning (on a
// loaded machine, seconds), and the end of the workers waits for none of
// them. An ended arena is kept, terminated, until its last worker has left,
// so that every leave is counted; a late entry is taken back when it goes.
class ObservedArena final : public tbb::task_scheduler_observer {
public:
    explicit ObservedArena(int threads) : tbb::task_scheduler_observer(arena_), arena_(threads) {}
    ObservedArena(const ObservedArena&) = delete;
    ObservedArena& operator=(const ObservedArena&) = delete;
    // The library waits for callbacks in flight, and calls none after. A
    // worker that entered between the last look at the count (`reap_retired`)
    // and here is never counted out: its count goes with the arena, which is
    // terminated and gives it nothing to do.
    ~ObservedArena() override {
        observe(false);
        pool_internal::g_workers_inside.fetch_sub(inside_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }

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

namespace pool_internal {

std::atomic<uint64_t> g_live_arenas{0};
std::atomic<int64_t> g_workers_inside{0};

}  // namespace pool_internal

using namespace pool_internal;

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

}  // namespace

namespace pool_internal {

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

}  // namespace pool_internal

namespace {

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

}  // namespace

namespace pool_internal {

void end_thread_arenas() {
    const std::lock_guard<std::mutex> lk(thread_arenas().lock);
    for (ThreadArenaSlot* slot : thread_arenas().all) {
        if (ObservedArena* a = slot->arena.exchange(nullptr)) retire(a);
    }
}

}  // namespace pool_internal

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

}  // namespace zelk
