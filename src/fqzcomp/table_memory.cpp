// Zeroed memory for the large model tables, and the pool that lends it.
//
// The tables are mapped anonymously, so untouched pages cost nothing and read
// as zero. Big tables also ask for transparent huge pages: the models look up
// random slots across tens of megabytes, and with 4 KiB pages nearly every
// lookup would also miss the TLB. Regions go back to a process-wide pool
// instead of being unmapped, so that a thread decoding stream after stream
// finds its tables already faulted in, and stay there a short while after
// their last use; see PooledTable.
#include <sys/mman.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fqzcomp/quality_internal.h"

namespace zelk::fqz {

namespace {
constexpr size_t kHuge = size_t{2} << 20;
}

ZeroedTable::ZeroedTable(size_t bytes, bool huge_pages) {
    if (bytes == 0) return;
    const bool huge = huge_pages && bytes >= kHuge;
    // Over-map by one huge page so the table can start on a 2 MiB boundary;
    // a size that leaves no room for it fails as a failed mapping does.
    if (huge && bytes > SIZE_MAX - kHuge) return;
    const size_t map_len = huge ? bytes + kHuge : bytes;
    void* p = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    map_len_ = map_len;
    auto addr = reinterpret_cast<uintptr_t>(p);
    if (huge) {
        addr = (addr + kHuge - 1) & ~(kHuge - 1);
        madvise(reinterpret_cast<void*>(addr), (bytes + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);
    }
    data_ = reinterpret_cast<void*>(addr);
}

ZeroedTable::~ZeroedTable() {
    if (map_) munmap(map_, map_len_);
}

ZeroedTable::ZeroedTable(ZeroedTable&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), data_(o.data_) {
    o.map_ = nullptr;
    o.data_ = nullptr;
    o.map_len_ = 0;
}

ZeroedTable& ZeroedTable::operator=(ZeroedTable&& o) noexcept {
    if (this != &o) {
        if (map_) munmap(map_, map_len_);
        map_ = o.map_;
        map_len_ = o.map_len_;
        data_ = o.data_;
        o.map_ = nullptr;
        o.data_ = nullptr;
        o.map_len_ = 0;
    }
    return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a region stays idle after it was given back. Callers that read
// one row group at a time make many short calls back to back, and a running
// decode gives its tables back after every stream and takes them again for
// the next; faulting a model's tables in afresh costs each of them more than
// its decode. One second covers such a loop and still gives memory back
// soon after the last use.
std::atomic<int64_t> g_keep_idle_ms{1000};

// One rule decides what stays mapped: a region given back stays idle until
// it has gone unused for `g_keep_idle_ms`, then a detached thread (`purger`)
// unmaps it; that thread exits once nothing is idle. A decode takes the
// smallest idle region that fits, the one given back last among equals, so
// what running decodes keep cycling is what they hold at once, and whatever
// else is idle (the regions of calls that have returned) ages out.
//
// Lent regions are listed with the thread whose stream decode they serve, so
// that a forked child, whose only thread is the forking one, can give back
// the pages of every other thread's tables.
struct Idle {
    size_t capacity;
    ZeroedTable mem;  // all zero
    Clock::time_point expiry;
};
struct Lent {
    void* map;  // the whole mapping
    size_t map_bytes;
    const void* owner;
};
struct Pool {
    std::mutex mutex;
    std::vector<Idle> idle;  // in the order given back
    std::vector<Lent> lent;
    bool purger = false;  // a purger thread runs
    std::condition_variable* wake = new std::condition_variable();  // the purger waits on it
    Clock::time_point wake_at;  // until then
    uint64_t maps = 0;    // regions mapped so far
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: threads may give back during exit
    return *p;
}

// Marks the regions a thread's stream decodes hold. A forked child's thread
// keeps its parent's thread-local storage, and with it this address.
thread_local const char t_thread_mark = 0;

// Unmaps the idle regions that `expired` selects. Under the lock, so that
// a fork never finds a region neither listed nor unmapped.
template <class Pred>
void unmap_idle_locked(Pool& p, Pred expired) {
    p.idle.erase(std::remove_if(p.idle.begin(), p.idle.end(), expired), p.idle.end());
}

// Lists `mem` as lent to the decodes `owner` marks; false when there is no
// room to. Lock held.
bool lend_locked(Pool& p, const ZeroedTable& mem, const void* owner) {
    try {
        p.lent.push_back({mem.mapping(), mem.mapping_bytes(), owner});
        return true;
    } catch (...) {
        return false;
    }
}

// Unmaps idle regions as they expire; ends once none is idle.
void purge_loop() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        const auto now = Clock::now();
        unmap_idle_locked(p, [&](const Idle& r) { return r.expiry <= now; });
        if (p.idle.empty()) break;
        p.wake_at = p.idle.front().expiry;
        for (const Idle& r : p.idle) p.wake_at = std::min(p.wake_at, r.expiry);
        p.wake->wait_until(lock, p.wake_at);
    }
    p.purger = false;
}

// Starts the purger. A bare thread: it never allocates, so it takes no
// allocator arena, and its exit does not hand one (the main thread's, say)
// to whichever thread starts next.
bool start_purger() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, [](void*) -> void* {
        purge_loop();
        return nullptr;
    }, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// The lock is taken around a fork so that the child finds it free. The child
// has only the forking thread: its own stream decodes' regions stay as they
// are; the pages of regions that served the parent's other threads are
// dropped (the mappings stay, reading zero, as their holders are never
// destroyed there), and idle regions are unmapped.
void before_fork() { pool().mutex.lock(); }
void after_fork_in_parent() { pool().mutex.unlock(); }
void after_fork_in_child() {
    Pool& p = pool();
    for (const Lent& r : p.lent) {
        if (r.owner != &t_thread_mark) madvise(r.map, r.map_bytes, MADV_DONTNEED);
    }
    p.idle.clear();
    p.purger = false;
    p.wake = new std::condition_variable();  // the parent's purger may have been waiting on the old one
    p.mutex.unlock();
}

}  // namespace

PooledTable PooledTable::take(size_t bytes, const PooledTable* sibling) {
    register_quality_table_fork_handlers();
    PooledTable t;
    t.owner_ = sibling && sibling->owner_ ? sibling->owner_ : &t_thread_mark;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // The smallest idle region that is large enough, the latest given back among equals.
        size_t best = p.idle.size();
        for (size_t i = 0; i < p.idle.size(); ++i) {
            if (p.idle[i].capacity >= bytes && (best == p.idle.size() || p.idle[i].capacity <= p.idle[best].capacity))
                best = i;
        }
        if (best != p.idle.size()) {
            if (!lend_locked(p, p.idle[best].mem, t.owner_)) return PooledTable();  // as if the mapping failed
            t.capacity_ = p.idle[best].capacity;
            t.mem_ = std::move(p.idle[best].mem);
            p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(best));
        }
    }
    if (t.mem_.data()) return t;
    ZeroedTable mem(bytes, true);
    if (!mem.data()) return t;
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!lend_locked(p, mem, t.owner_)) return PooledTable();  // `mem` is unmapped
    ++p.maps;
    t.mem_ = std::move(mem);
    t.capacity_ = bytes;
    return t;
}

PooledTable& PooledTable::operator=(PooledTable&& o) noexcept {
    if (this != &o) {
        give_back();
        mem_ = std::move(o.mem_);
        capacity_ = o.capacity_;
        owner_ = o.owner_;
        o.capacity_ = 0;
    }
    return *this;
}

void PooledTable::give_back() {
    if (!mem_.data()) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    ZeroedTable region = std::move(mem_);  // unmapped here, under the lock, unless kept idle
    const size_t capacity = capacity_;
    capacity_ = 0;
    for (auto& r : p.lent) {
        if (r.map == region.mapping()) {
            r = p.lent.back();
            p.lent.pop_back();
            break;
        }
    }
    const int64_t keep_ms = g_keep_idle_ms.load(std::memory_order_relaxed);
    if (keep_ms <= 0) return;
    const auto expiry = Clock::now() + std::chrono::milliseconds(keep_ms);
    if (!p.purger) {
        if (!start_purger()) return;  // nothing would unmap it later: unmapped now
        p.purger = true;
        p.wake_at = expiry;
    } else if (expiry < p.wake_at) {
        p.wake->notify_one();  // the window was shortened since the purger went to sleep
    }
    try {
        p.idle.push_back({capacity, std::move(region), expiry});
    } catch (...) {
        // No room to record it: unmapped now.
    }
}

PoolStats pooled_table_stats() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    PoolStats s;
    s.regions = p.idle.size();
    s.lent = p.lent.size();
    s.maps = p.maps;
    s.purger = p.purger;
    for (const auto& r : p.idle) s.bytes += r.capacity;
    return s;
}

bool pooled_tables_zero() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const auto& r : p.idle) {
        const auto* w = static_cast<const uint64_t*>(r.mem.data());
        uint64_t any = 0;
        for (size_t i = 0; i < r.capacity / 8; ++i) any |= w[i];
        if (any) return false;
    }
    return true;
}

void release_pooled_tables() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.idle.clear();
    p.wake->notify_all();  // the purger ends
}

std::chrono::milliseconds set_idle_keep_time(std::chrono::milliseconds keep) {
    return std::chrono::milliseconds(g_keep_idle_ms.exchange(keep.count()));
}

}  // namespace zelk::fqz

namespace zelk {

void register_quality_table_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(fqz::before_fork, fqz::after_fork_in_parent, fqz::after_fork_in_child); });
}

}  // namespace zelk
