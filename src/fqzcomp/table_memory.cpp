// Zeroed memory for the large model tables, and the pool that lends it.
//
// The tables are mapped anonymously, so untouched pages cost nothing and read
// as zero. Big tables also ask for transparent huge pages: the models look up
// random slots across tens of megabytes, and with 4 KiB pages nearly every
// lookup would also miss the TLB. Regions go back to a process-wide pool
// instead of being unmapped, so that a thread decoding stream after stream
// finds its tables already faulted in; see PooledTable.
#include <sys/mman.h>

#include <tbb/info.h>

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

struct Pool {
    std::mutex mutex;
    std::vector<std::pair<size_t, ZeroedTable>> idle;  // capacity, region (all zero)
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: threads may give back during exit
    return *p;
}

// Four idle regions per hardware thread while decodes run. A chunked stream
// holds its warmed model and a copy for every task that ran one of its
// chunks until the stream ends; when blocks decode side by side, idle workers
// stealing chunks at the end of a batch make that several copies per block,
// and a tighter limit unmapped them at every batch end only to fault them in
// again in the next. What is kept between calls is bounded by
// `trim_quality_tables`, which whole-archive decodes call as they end.
size_t pool_limit() {
    static const size_t limit = 4 * static_cast<size_t>(std::max(1, tbb::info::default_concurrency()));
    return limit;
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
            return t;
        }
    }
    t.mem_ = ZeroedTable(bytes, true);
    t.capacity_ = t.mem_.data() ? bytes : 0;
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
    ZeroedTable evicted;  // unmapped after the lock is released
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        try {
            p.idle.emplace_back(capacity_, std::move(mem_));
        } catch (...) {
            return;  // no room to record it: the region is unmapped
        }
        if (p.idle.size() > pool_limit()) {
            auto smallest = std::min_element(p.idle.begin(), p.idle.end(),
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
            evicted = std::move(smallest->second);
            p.idle.erase(smallest);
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

void release_pooled_tables() { trim_quality_tables(0); }

}  // namespace zelk::fqz

namespace zelk {

void trim_quality_tables(size_t keep) {
    std::vector<std::pair<size_t, fqz::ZeroedTable>> evicted;  // unmapped after the lock is released
    fqz::Pool& p = fqz::pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.idle.size() <= keep) return;
    std::sort(p.idle.begin(), p.idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    try {
        evicted.reserve(p.idle.size() - keep);
    } catch (...) {
        // No room to move them out: they are unmapped under the lock instead.
    }
    while (p.idle.size() > keep) {
        if (evicted.size() < evicted.capacity()) evicted.push_back(std::move(p.idle.back()));
        p.idle.pop_back();
    }
}

}  // namespace zelk
