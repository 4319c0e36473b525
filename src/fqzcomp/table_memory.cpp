// Zeroed memory for the large model tables, and the pool that lends it.
//
// The tables are mapped anonymously, so untouched pages cost nothing and read
// as zero. Big tables also ask for transparent huge pages: the models look up
// random slots across tens of megabytes, and with 4 KiB pages nearly every
// lookup would also miss the TLB. Regions go back to a process-wide pool
// instead of being unmapped, so that a thread decoding stream after stream
// finds its tables already faulted in; see PooledTable.
#include <sys/mman.h>

#include <algorithm>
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

// Idle regions are kept only for the decodes running now: each registers how
// many regions it may hold at once (`QualityTableUse`), and idle plus lent
// regions never exceed the sum of those counts. When the last decode ends or
// steps aside, every idle region is unmapped.
struct Pool {
    std::mutex mutex;
    std::vector<std::pair<size_t, ZeroedTable>> idle;  // capacity, region (all zero)
    size_t budget = 0;  // regions the running decodes may use at once
    size_t lent = 0;    // regions held by decodes now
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

// Evicts idle regions beyond what the running decodes may use. Lock held.
void shrink_locked(Pool& p, std::vector<ZeroedTable>& out) {
    evict_idle_locked(p, p.budget > p.lent ? p.budget - p.lent : 0, out);
}

// The decode the calling thread runs now, innermost first.
thread_local QualityTableUse* t_current_use = nullptr;

void add_budget(size_t regions) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.budget += regions;
}

void remove_budget(size_t regions) {
    std::vector<ZeroedTable> evicted;  // unmapped after the lock is released
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.budget -= std::min(p.budget, regions);
    shrink_locked(p, evicted);
}

}  // namespace

PooledTable PooledTable::take(size_t bytes) {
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
            ++p.lent;
            return t;
        }
    }
    t.mem_ = ZeroedTable(bytes, true);
    if (!t.mem_.data()) return t;
    t.capacity_ = bytes;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    ++p.lent;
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
        --p.lent;
        if (p.lent < p.budget) {
            try {
                p.idle.emplace_back(capacity_, std::move(region));
            } catch (...) {
                // No room to record it: the region is unmapped.
            }
            shrink_locked(p, evicted);
        }
    }
    capacity_ = 0;
}

PoolStats pooled_table_stats() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    PoolStats s;
    s.regions = p.idle.size();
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
    evict_idle_locked(p, 0, evicted);
}

}  // namespace zelk::fqz

namespace zelk {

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
