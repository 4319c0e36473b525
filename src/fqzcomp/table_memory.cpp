// Zeroed memory for the large model tables, and the pool that lends it.
//
// The tables are mapped anonymously, so untouched pages cost nothing and read
// as zero. Big tables also ask for transparent huge pages: the models look up
// random slots across tens of megabytes, and with 4 KiB pages nearly every
// lookup would also miss the TLB. Regions go back to a process-wide pool
// instead of being unmapped, so that a thread decoding stream after stream
// finds its tables already faulted in, and stay there a short while after the
// last decode ends; see PooledTable.
#include <sys/mman.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fqzcomp/quality_internal.h"

namespace zelk::fqz {

namespace {
constexpr size_t kHuge = size_t{2} << 20;
}

ZeroedTable::ZeroedTable(size_t bytes, bool huge_pages) {
    if (bytes == 0) return;
    const bool huge = huge_pages && bytes >= kHuge;
    // Over-map by one huge page so the table can start on a 2 MiB boundary.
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

// How long regions that ended calls gave back stay idle. Callers that read
// one row group at a time make many short calls back to back; faulting a
// model's tables in afresh costs each of them more than its decode. One
// second covers such a loop and still gives memory back soon after the
// last call.
std::atomic<int64_t> g_keep_idle_ms{1000};

// Idle regions are kept for the decodes running now: each registers how many
// regions it may hold at once (`QualityTableUse`), and idle plus lent
// regions stay within the sum of those counts. Beyond that, for a short
// while (`g_keep_idle_ms`) after a decode ends or steps aside, the pool keeps
// as many idle regions as were lent at once since the previous end: a
// sliding-window maximum over those peaks (`recent`), so what stays idle
// never exceeds what decodes that ended within the window held together. A
// detached thread (`purger`) unmaps what the window no longer covers and
// exits once nothing is kept for it.
struct Pool {
    std::mutex mutex;
    std::vector<std::pair<size_t, ZeroedTable>> idle;  // capacity, region (all zero)
    size_t budget = 0;  // regions the running decodes may use at once
    size_t lent = 0;    // regions held by decodes now
    size_t peak = 0;    // most regions lent at once since the last end
    // (expiry, peak) of the ends within the window: expiries ascending,
    // peaks descending (an earlier, smaller peak adds nothing).
    std::deque<std::pair<Clock::time_point, size_t>> recent;
    bool purger = false;  // a purger thread runs
    uint64_t maps = 0;    // regions mapped so far
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: threads may give back during exit
    return *p;
}

// Moves idle regions beyond the `keep` largest into `out`, smallest first (a
// larger region serves every smaller request). Lock held.
void evict_idle_locked(Pool& p, size_t keep, std::vector<ZeroedTable>& out) {
    if (p.idle.size() <= keep) return;
    std::sort(p.idle.begin(), p.idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    while (p.idle.size() > keep) {
        try {
            out.push_back(std::move(p.idle.back().second));
        } catch (...) {
            // No room to move it out: it is unmapped under the lock instead.
        }
        p.idle.pop_back();
    }
}

// Idle regions the running decodes may use. Lock held.
size_t running_room_locked(const Pool& p) { return p.budget > p.lent ? p.budget - p.lent : 0; }

// Drops the window's expired ends and evicts idle regions beyond what the
// running decodes and the window keep. Lock held.
void shrink_locked(Pool& p, std::vector<ZeroedTable>& out, Clock::time_point now) {
    while (!p.recent.empty() && p.recent.front().first <= now) p.recent.pop_front();
    const size_t window = p.recent.empty() ? 0 : p.recent.front().second;
    evict_idle_locked(p, std::max(running_room_locked(p), window), out);
}

void purge_loop();

// Starts the purger when the window keeps idle regions and none runs. Lock
// held. Without a thread the window is dropped at once.
void ensure_purger_locked(Pool& p, std::vector<ZeroedTable>& out) {
    if (p.purger || p.recent.empty()) return;
    try {
        std::thread(purge_loop).detach();
        p.purger = true;
    } catch (...) {
        p.recent.clear();
        shrink_locked(p, out, Clock::now());
    }
}

// Sleeps until the oldest end of the window expires, evicts, and ends once
// the window is empty.
void purge_loop() {
    Pool& p = pool();
    for (;;) {
        std::vector<ZeroedTable> evicted;  // unmapped after the lock is released
        Clock::time_point wake;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            shrink_locked(p, evicted, Clock::now());
            if (p.recent.empty()) {
                p.purger = false;
                return;
            }
            wake = p.recent.front().first;
        }
        evicted.clear();
        std::this_thread::sleep_until(wake);
    }
}

// The decode the calling thread runs now, innermost first.
thread_local QualityTableUse* t_current_use = nullptr;

void add_budget(size_t regions) {
    register_quality_table_fork_handlers();
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.budget += regions;
}

// A decode ends or steps aside: what was lent at once since the last end
// stays available for the window.
void remove_budget(size_t regions) {
    std::vector<ZeroedTable> evicted;  // unmapped after the lock is released
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.budget -= std::min(p.budget, regions);
    const auto now = Clock::now();
    const int64_t keep_ms = g_keep_idle_ms.load(std::memory_order_relaxed);
    if (keep_ms > 0 && p.peak > 0) {
        while (!p.recent.empty() && p.recent.back().second <= p.peak) p.recent.pop_back();
        p.recent.emplace_back(now + std::chrono::milliseconds(keep_ms), p.peak);
    }
    p.peak = p.lent;
    shrink_locked(p, evicted, now);
    ensure_purger_locked(p, evicted);
}

// A forked child has only the forking thread: the decodes and the purger of
// the other threads do not exist there, and neither do the regions they
// held. The lock is taken around the fork so that the child finds it free.
void before_fork() { pool().mutex.lock(); }
void after_fork_in_parent() { pool().mutex.unlock(); }
void after_fork_in_child() {
    Pool& p = pool();
    p.purger = false;
    p.recent.clear();
    p.lent = 0;
    p.peak = 0;
    p.budget = 0;
    for (const QualityTableUse* u = t_current_use; u; u = u->outer()) {
        if (!u->set_aside()) p.budget += u->regions();
    }
    std::vector<ZeroedTable> evicted;
    evict_idle_locked(p, p.budget, evicted);
    p.mutex.unlock();
}

}  // namespace

PooledTable PooledTable::take(size_t bytes) {
    register_quality_table_fork_handlers();
    PooledTable t;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        // The smallest idle region that is large enough.
        size_t best = p.idle.size();
        for (size_t i = 0; i < p.idle.size(); ++i) {
            if (p.idle[i].first >= bytes && (best == p.idle.size() || p.idle[i].first < p.idle[best].first)) best = i;
        }
        if (best != p.idle.size()) {
            t.capacity_ = p.idle[best].first;
            t.mem_ = std::move(p.idle[best].second);
            p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(best));
            p.peak = std::max(p.peak, ++p.lent);
            return t;
        }
    }
    t.mem_ = ZeroedTable(bytes, true);
    if (!t.mem_.data()) return t;
    t.capacity_ = bytes;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.peak = std::max(p.peak, ++p.lent);
    ++p.maps;
    return t;
}

PooledTable& PooledTable::operator=(PooledTable&& o) noexcept {
    if (this != &o) {
        give_back();
        mem_ = std::move(o.mem_);
        capacity_ = o.capacity_;
        o.capacity_ = 0;
    }
    return *this;
}

void PooledTable::give_back() {
    if (!mem_.data()) return;
    ZeroedTable region = std::move(mem_);
    std::vector<ZeroedTable> evicted;  // unmapped after the lock is released
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.lent -= std::min<size_t>(p.lent, 1);  // a forked child does not count its parent's regions
        try {
            p.idle.emplace_back(capacity_, std::move(region));
        } catch (...) {
            // No room to record it: the region is unmapped.
        }
        shrink_locked(p, evicted, Clock::now());
    }
    capacity_ = 0;
}

PoolStats pooled_table_stats() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    PoolStats s;
    s.regions = p.idle.size();
    s.maps = p.maps;
    s.purger = p.purger;
    for (const auto& r : p.idle) s.bytes += r.first;
    return s;
}

bool pooled_tables_zero() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const auto& [capacity, mem] : p.idle) {
        const auto* w = static_cast<const uint64_t*>(mem.data());
        uint64_t any = 0;
        for (size_t i = 0; i < capacity / 8; ++i) any |= w[i];
        if (any) return false;
    }
    return true;
}

void release_pooled_tables() {
    std::vector<ZeroedTable> evicted;  // unmapped after the lock is released
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.recent.clear();
    p.peak = p.lent;
    evict_idle_locked(p, 0, evicted);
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

QualityTableUse::QualityTableUse(size_t regions) : regions_(regions), outer_(fqz::t_current_use) {
    fqz::add_budget(regions_);
    fqz::t_current_use = this;
}

QualityTableUse::~QualityTableUse() {
    fqz::t_current_use = outer_;
    if (!set_aside_) fqz::remove_budget(regions_);
}

QualityTablesSetAside::QualityTablesSetAside() : use_(fqz::t_current_use) {
    if (!use_ || use_->set_aside_) {
        use_ = nullptr;
        return;
    }
    use_->set_aside_ = true;
    fqz::remove_budget(use_->regions_);
}

QualityTablesSetAside::~QualityTablesSetAside() {
    if (!use_) return;
    use_->set_aside_ = false;
    fqz::add_budget(use_->regions_);
}

}  // namespace zelk
