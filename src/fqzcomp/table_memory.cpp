// Zeroed memory for the large model tables.
//
// The tables are mapped anonymously, so untouched pages cost nothing and read
// as zero. Big tables of long streams also ask for transparent huge pages:
// the models look up random slots across tens of megabytes, and with 4 KiB
// pages nearly every lookup would also miss the TLB.
#include <sys/mman.h>

#include <cstdint>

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

}  // namespace zelk::fqz
