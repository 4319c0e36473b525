// Nucleotide context model: bases coded one at a time by the adaptive range
// coder, five symbols (A C G T N), each predicted from the bases before it.
//
// Three tiers of frequency models compete for each base. The order-k tier is
// indexed by the last k bases, the low-order tier by the last max(1, k/2);
// an optional hashed tier looks t > k bases back through a table of 2^h
// checked slots. The hashed slot decodes when its check matches and it has
// seen enough (total > 68); else the order-k model decodes when it has seen
// enough, else the low-order one. Every tier that exists then learns the
// base. N leaves the context unchanged; the context runs on across reads.
// Bytes other than A C G T N are coded as N and patched from an exception
// list at the end.
//
// The fused loop below decides the symbol without a second division: v =
// (code - low) / r lies below a boundary c exactly when code - low < r * c,
// and r * c never exceeds the range; the four tests are counted and the new
// interval picked by conditional moves, so nothing branches on the symbol.
// r = range / total itself is one multiply by a tabled reciprocal.
//
// At k = 11 the order-k table (40 MiB) and the hashed table live in memory,
// not cache, and each base's row depends on the base before it. So each step
// prefetches the order-k row two bases ahead (the 16 grandchildren of the
// context are one 160-byte run) and the hashed slots of the next contexts;
// large tables are mapped with transparent huge pages to spare TLB misses.
// (Fetching the row three bases ahead along the likeliest base as well
// measured slower.)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "bytes/byte_cursor.h"
#include "range/range_coder.h"
#include "seq/nucleotide_cm_internal.h"
#include "seq/sequence.h"

namespace zelk {

namespace {

constexpr uint32_t kTrustedTotal = 68;  // a model decodes only once its total exceeds this
constexpr uint64_t kMaxUniformCount = 0x10000000;
constexpr uint64_t kReserveCap = 0x100000;
constexpr uint64_t kOutputRun = uint64_t{1} << 20;  // bases the output grows by at a time

SeqError err(const char* text) { return SeqError{text}; }

// The read-length list, before it is expanded: a uniform list stays a
// (count, length) pair until the declared total has passed its bounds.
struct CmLengths {
    uint64_t count = 0;
    bool uniform = false;
    uint32_t uniform_length = 0;
    std::vector<uint32_t> lengths;  // per-read list only
};

struct CmException {
    uint64_t position;
    uint8_t byte;
};

SeqResult<CmLengths> parse_cm_read_lengths(ByteCursor& c) {
    CmLengths out;
    auto count = next_varint(c);
    if (!count) return make_err(err(count.error()));
    out.count = *count;
    if (c.at_end()) return make_err(err("truncated stream"));
    const uint8_t flag = c.data[c.pos++];
    if (flag != 0) {
        out.uniform = true;
        if (out.count == 0) return out;
        if (out.count > kMaxUniformCount) return make_err(err("length count too large to allocate"));
        auto len = next_varint(c);
        if (!len) return make_err(err(len.error()));
        out.uniform_length = static_cast<uint32_t>(*len);
        return out;
    }
    try {
        out.lengths.reserve(static_cast<size_t>(std::min(std::max<uint64_t>(out.count, 4), kReserveCap)));
        // Each length takes at least one stored byte, so growth is backed by input.
        for (uint64_t i = 0; i < out.count; ++i) {
            auto len = next_varint(c);
            if (!len) return make_err(err(len.error()));
            out.lengths.push_back(static_cast<uint32_t>(*len));
        }
    } catch (const std::bad_alloc&) {
        return make_err(err("length count too large to allocate"));
    }
    return out;
}

SeqResult<std::vector<CmException>> parse_exceptions(ByteCursor& c) {
    auto count = next_varint(c);
    if (!count) return make_err(err(count.error()));
    std::vector<CmException> out;
    out.reserve(static_cast<size_t>(std::min(*count, kReserveCap)));
    uint64_t position = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        auto delta = next_varint(c);
        if (!delta) return make_err(err(delta.error()));
        if (c.at_end()) return make_err(err("truncated stream"));
        const uint8_t byte = c.data[c.pos++];
        if (__builtin_add_overflow(position, *delta, &position)) return make_err(err("exception position overflows"));
        out.push_back({position, byte});  // each pair took at least two stored bytes
    }
    return out;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// One slot of the hashed tier. A zeroed slot (check 0) never matches a
// computed check, which is always odd, so its first visit resets it: the
// table can start as zeroed pages.
struct HashSlot {
    uint32_t check;
    CompactSymbolModel5 model;
    uint16_t pad;
};
static_assert(sizeof(HashSlot) == 16);

// Zeroed memory for one model table. Large tables are mapped on their own
// with transparent huge pages requested: the order-k and hashed tables are
// read at random, and with 4 KiB pages nearly every base would also miss the
// TLB. Small tables come from calloc.
class ZeroedTable {
public:
    ZeroedTable() = default;
    ZeroedTable(const ZeroedTable&) = delete;
    ZeroedTable& operator=(const ZeroedTable&) = delete;
    ZeroedTable(ZeroedTable&& o) noexcept { swap(o); }
    ZeroedTable& operator=(ZeroedTable&& o) noexcept {
        swap(o);
        return *this;
    }
    ~ZeroedTable() { release(); }

    // False when the memory cannot be had (or the size overflows).
    bool allocate(size_t count, size_t elem) {
        release();
        size_t bytes;
        if (__builtin_mul_overflow(count, elem, &bytes)) return false;
        if (bytes < kMapThreshold) {
            data_ = std::calloc(count == 0 ? 1 : count, elem);
            return data_ != nullptr;
        }
        // Over-map by one huge page so the table can start on a 2 MiB boundary.
        size_t map_bytes;
        if (__builtin_add_overflow(bytes, kHugePage, &map_bytes)) return false;
        void* m = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        map_ = m;
        map_bytes_ = map_bytes;
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~(kHugePage - 1);
        data_ = reinterpret_cast<void*>(aligned);
        madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: ignored where unsupported
        return true;
    }
    template <typename T>
    T* as() const {
        return static_cast<T*>(data_);
    }

private:
    static constexpr size_t kMapThreshold = size_t{4} << 20;
    static constexpr size_t kHugePage = size_t{2} << 20;

    void release() {
        if (map_)
            munmap(map_, map_bytes_);
        else
            std::free(data_);
        data_ = map_ = nullptr;
        map_bytes_ = 0;
    }
    void swap(ZeroedTable& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(map_, o.map_);
        std::swap(map_bytes_, o.map_bytes_);
    }

    void* data_ = nullptr;
    void* map_ = nullptr;
    size_t map_bytes_ = 0;
};

// Everything the body decode needs, validated and allocated.
struct CmPlan {
    unsigned k = 0;
    bool hashed = false;
    unsigned t = 0;
    unsigned h = 0;
    uint64_t total = 0;  // G
    std::span<const uint8_t> body;
    std::vector<uint32_t> lengths;
    std::vector<CmException> exceptions;
    ZeroedTable order_k_mem;
    CompactSymbolModel5* order_k = nullptr;
    size_t order_k_size = 0;
    std::vector<CompactSymbolModel5> low_order;
    ZeroedTable slots_mem;
    HashSlot* slots = nullptr;
    std::vector<uint8_t> bases;
};

// Header, lists and every bound, then the allocations, in the stream's order
// of checks.
SeqResult<CmPlan> plan_stream(std::span<const uint8_t> s) {
    CmPlan p;
    if (s.empty()) return make_err(err("truncated stream"));
    if (s[0] != 1) return make_err(err("unsupported version"));
    if (s.size() < 2) return make_err(err("truncated stream"));
    if (s[1] < 1 || s[1] > 11) return make_err(err("order out of range"));
    if (s.size() < 4) return make_err(err("truncated stream"));
    p.k = s[1];
    p.t = s[2];
    p.h = s[3];
    p.hashed = p.k < p.t && p.h != 0;
    if (p.hashed && (p.t > 24 || p.h > 26)) return make_err(err("hashed-tier params out of range"));

    ByteCursor c(s.data(), s.size(), 4);
    ZELK_TRY(lens, parse_cm_read_lengths(c));
    ZELK_TRY(exceptions, parse_exceptions(c));
    p.exceptions = std::move(exceptions);

    uint64_t total = 0;
    if (lens.uniform) {
        total = lens.count * lens.uniform_length;  // count <= 2^28: no overflow
    } else {
        for (uint32_t len : lens.lengths)
            if (__builtin_add_overflow(total, uint64_t{len}, &total))
                return make_err(err("total length overflows usize"));
    }
    p.total = total;
    p.body = rest(c);
    if (total > saturating_mul(p.body.size() + 1, uint64_t{1} << 18))
        return make_err(err("declared length exceeds payload capacity"));
    const uint64_t order_entries = uint64_t{1} << (2 * p.k);
    if (std::max<uint64_t>(total, 4) < order_entries) return make_err(err("order-k table exceeds declared length"));
    if (p.hashed && total < (uint64_t{1} << p.h)) return make_err(err("hashed-tier table exceeds declared length"));
    if (lens.uniform) {
        try {
            p.lengths.assign(static_cast<size_t>(lens.count), lens.uniform_length);
        } catch (const std::bad_alloc&) {
            return make_err(err("length count too large to allocate"));
        }
    } else {
        p.lengths = std::move(lens.lengths);
    }

    const unsigned j = std::max(1u, p.k / 2);
    // At least 16 entries, so that the prefetched grandchild row of any
    // context lies inside the table (k = 1 indexes only the first 4).
    p.order_k_size = static_cast<size_t>(std::max<uint64_t>(order_entries, 16));
    if (!p.order_k_mem.allocate(p.order_k_size, sizeof(CompactSymbolModel5)))
        return make_err(err("declared total length too large to allocate"));
    p.order_k = p.order_k_mem.as<CompactSymbolModel5>();
    std::fill(p.order_k, p.order_k + p.order_k_size, CompactSymbolModel5{});
    try {
        p.low_order.assign(size_t{1} << (2 * j), CompactSymbolModel5{});
    } catch (const std::bad_alloc&) {
        return make_err(err("declared total length too large to allocate"));
    }
    if (p.hashed) {
        if (!p.slots_mem.allocate(size_t{1} << p.h, sizeof(HashSlot)))
            return make_err(err("hashed-tier table too large to allocate"));
        p.slots = p.slots_mem.as<HashSlot>();
    }
    // No output yet: it grows with the bases decoded (grow_output), never
    // with the declared total alone, which a short body may put at 2^18 bases
    // per byte.
    // Positions are known before any base is decoded; refusing one now spares
    // the decode and gives the same error.
    for (const CmException& e : p.exceptions)
        if (e.position >= total) return make_err(err("exception out of range"));
    return p;
}

// Extends the output by the next run of at most kOutputRun bases and returns
// where it starts. The first reservation is what the body backs at a usual
// ratio (8 bases per byte, so real reads rarely move); after that capacity
// doubles. Both are capped at the declared total, so the final buffer is
// exactly the total and the copies sum to less than it.
uint8_t* grow_output(CmPlan& p, uint64_t run) {
    const uint64_t size = p.bases.size();
    if (size + run > p.bases.capacity()) {
        const uint64_t first = std::max<uint64_t>(run, saturating_mul(p.body.size(), 8));
        const uint64_t want = size == 0 ? first : std::max<uint64_t>(2 * p.bases.capacity(), size + run);
        p.bases.reserve(static_cast<size_t>(std::min<uint64_t>(p.total, want)));
    }
    p.bases.resize(static_cast<size_t>(size + run));
    return p.bases.data() + size;
}

SeqResult<DecodedSequences> finish(CmPlan& p) {
    for (const CmException& e : p.exceptions) p.bases[e.position] = e.byte;
    return DecodedSequences{std::move(p.lengths), std::move(p.bases)};
}

inline uint64_t hash_slot(uint64_t ctx, unsigned h) { return (ctx * 0x9E3779B97F4A7C15ull) >> (64 - h); }
inline uint32_t hash_check(uint64_t ctx) { return (static_cast<uint32_t>(ctx) * 0x6659FD93u) | 1u; }

constexpr uint8_t kSymbolBase[5] = {'A', 'C', 'G', 'T', 'N'};

// ---- Reference loop: the generic range-coder routines, step by step. ----

void decode_body_reference(CmPlan& p) {
    RangeDecoder rd(p.body);
    const unsigned j = std::max(1u, p.k / 2);
    const uint64_t mask_k = (uint64_t{1} << (2 * p.k)) - 1;
    const uint64_t mask_j = (uint64_t{1} << (2 * j)) - 1;
    const uint64_t mask = p.hashed ? (uint64_t{1} << (2 * p.t)) - 1 : mask_k;
    uint64_t ctx = 0;
    for (uint64_t i = 0; i < p.total; ++i) {
        CompactSymbolModel5& ok = p.order_k[ctx & mask_k];
        CompactSymbolModel5& lo = p.low_order[ctx & mask_j];
        unsigned s;
        HashSlot* slot = nullptr;
        bool done = false;
        if (p.hashed) {
            slot = p.slots + hash_slot(ctx, p.h);
            const uint32_t check = hash_check(ctx);
            if (slot->check == check && slot->model.total() > kTrustedTotal) {
                s = decode_symbol(slot->model, rd);
                model_update(ok, s);
                model_update(lo, s);
                done = true;
            } else if (slot->check != check) {
                slot->check = check;
                slot->model = CompactSymbolModel5{};
            }
        }
        if (!done) {
            if (ok.total() <= kTrustedTotal) {
                s = decode_symbol(lo, rd);
                if (slot) model_update(slot->model, s);
                model_update(ok, s);
            } else {
                s = decode_symbol(ok, rd);
                if (slot) model_update(slot->model, s);
                model_update(lo, s);
            }
        }
        *grow_output(p, 1) = kSymbolBase[s];
        if (s < 4) ctx = (ctx * 4 + s) & mask;
    }
}

// ---- Fused loop. ----

// Adds 16 to symbol s; halves (rounding up) once the total passes 8192.
inline void adapt(uint16_t* f, uint32_t total, unsigned s) {
    f[s] = static_cast<uint16_t>(f[s] + MODEL_INCREMENT);
    if (total + MODEL_INCREMENT > MODEL_LIMIT) [[unlikely]] {
        for (int i = 0; i < 5; ++i) f[i] = static_cast<uint16_t>((f[i] + 1u) >> 1);
    }
}

inline uint32_t total_of(const uint16_t* f) { return uint32_t{f[0]} + f[1] + f[2] + f[3] + f[4]; }

// r = range / total by one multiply: m = floor((2^64 - 1) / T) + 1 gives
// floor(x * m / 2^64) = floor(x / T) for every x < 2^32 and 1 < T <= 2^16 (the
// excess x * (m - 2^64 / T) / 2^64 stays below 2^-32, less than the gap 1/T
// between x / T and the next integer). Totals lie in 5..8192.
struct Reciprocals {
    uint64_t m[MODEL_LIMIT + 1] = {};
    constexpr Reciprocals() {
        for (uint32_t t = 2; t <= MODEL_LIMIT; ++t) m[t] = UINT64_MAX / t + 1;
    }
};
constexpr Reciprocals kReciprocals{};

inline uint32_t divide_by_total(uint32_t range, uint32_t total) {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(range) * kReciprocals.m[total]) >> 64);
}

// Decodes one symbol with the model (total precomputed) and narrows the
// interval; the caller adapts. The symbol's boundaries r * c are compared with
// code - low directly, and the new interval is chosen among them by
// conditional moves: no division beyond r, no branch on the symbol.
inline unsigned decode_with(RangeDecoder& rd, const uint16_t* f, uint32_t total) {
    const uint32_t r = divide_by_total(rd.range, total);
    const uint32_t x = rd.code - rd.low;
    const uint32_t b1 = r * f[0];
    const uint32_t b2 = b1 + r * f[1];
    const uint32_t b3 = b2 + r * f[2];
    const uint32_t b4 = b3 + r * f[3];
    const unsigned s = (x >= b1) + (x >= b2) + (x >= b3) + (x >= b4);
    uint32_t below = 0;
    below = x >= b1 ? b1 : below;
    below = x >= b2 ? b2 : below;
    below = x >= b3 ? b3 : below;
    below = x >= b4 ? b4 : below;
    uint32_t above = r * total;
    above = x < b4 ? b4 : above;
    above = x < b3 ? b3 : above;
    above = x < b2 ? b2 : above;
    above = x < b1 ? b1 : above;
    rd.low += below;
    rd.range = above - below;
    rd.normalize();
    return s;
}

inline void prefetch(const void* p) { __builtin_prefetch(p, 1, 3); }

// The 16 order-k models of one context's grandchildren: 160 bytes, at most
// three cache lines (the run starts on a multiple of 32 bytes).
inline void prefetch_row(const CompactSymbolModel5* row) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(row);
    prefetch(b);
    prefetch(b + 64);
    prefetch(b + 128);
}

// Decodes the next n bases into out; the decoder and the context run on
// across calls.
template <bool kHashed>
[[gnu::always_inline]] inline void decode_run(CmPlan& p, RangeDecoder& rd, uint64_t& ctx, uint8_t* const out,
                                              const uint64_t n) {
    const unsigned j = std::max(1u, p.k / 2);
    const uint64_t mask_k = (uint64_t{1} << (2 * p.k)) - 1;
    const uint64_t mask_j = (uint64_t{1} << (2 * j)) - 1;
    const uint64_t mask = kHashed ? (uint64_t{1} << (2 * p.t)) - 1 : mask_k;
    const unsigned h = p.h;
    CompactSymbolModel5* const order_k = p.order_k;
    CompactSymbolModel5* const low_order = p.low_order.data();
    HashSlot* const slots = p.slots;

    for (uint64_t i = 0; i < n; ++i) {
        uint16_t* ok = order_k[ctx & mask_k].freq;
        prefetch_row(order_k + ((ctx << 4) & mask_k));
        uint16_t* lo = low_order[ctx & mask_j].freq;
        const uint32_t ok_total = total_of(ok);
        unsigned s;
        if constexpr (kHashed) {
            // The slots of the four contexts that can follow this base, and of
            // the four after the base the order-k model deems likeliest now: a
            // slot is a random miss, so it has to be asked for two bases early.
            const uint64_t first = ok[1] > ok[0] ? 1 : 0;
            const uint64_t second = ok[3] > ok[2] ? 3 : 2;
            const uint64_t pick = ok[second] > ok[first] ? second : first;
            constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
            const uint64_t next = ((ctx << 2) & mask) * kMul;
            for (uint64_t q = 0; q < 4; ++q) prefetch(slots + ((next + q * kMul) >> (64 - h)));
            const uint64_t after = ((((ctx << 2) | pick) << 2) & mask) * kMul;
            for (uint64_t q = 0; q < 4; ++q) prefetch(slots + ((after + q * kMul) >> (64 - h)));
            HashSlot& slot = slots[hash_slot(ctx, h)];
            const uint32_t check = hash_check(ctx);
            uint16_t* hf = slot.model.freq;
            const uint32_t lo_total = total_of(lo);
            if (slot.check == check) {
                const uint32_t h_total = total_of(hf);
                if (h_total > kTrustedTotal) {
                    s = decode_with(rd, hf, h_total);
                    adapt(hf, h_total, s);
                    adapt(ok, ok_total, s);
                    adapt(lo, lo_total, s);
                } else if (ok_total <= kTrustedTotal) {
                    s = decode_with(rd, lo, lo_total);
                    adapt(lo, lo_total, s);
                    adapt(hf, h_total, s);
                    adapt(ok, ok_total, s);
                } else {
                    s = decode_with(rd, ok, ok_total);
                    adapt(ok, ok_total, s);
                    adapt(hf, h_total, s);
                    adapt(lo, lo_total, s);
                }
            } else {
                slot.check = check;
                for (int q = 0; q < 5; ++q) hf[q] = 1;
                if (ok_total <= kTrustedTotal) {
                    s = decode_with(rd, lo, lo_total);
                    adapt(lo, lo_total, s);
                    adapt(ok, ok_total, s);
                } else {
                    s = decode_with(rd, ok, ok_total);
                    adapt(ok, ok_total, s);
                    adapt(lo, lo_total, s);
                }
                hf[s] = static_cast<uint16_t>(1 + MODEL_INCREMENT);  // a fresh slot cannot overflow
            }
        } else {
            if (ok_total <= kTrustedTotal) {
                const uint32_t lo_total = total_of(lo);
                s = decode_with(rd, lo, lo_total);
                adapt(lo, lo_total, s);
                adapt(ok, ok_total, s);
            } else {
                s = decode_with(rd, ok, ok_total);
                adapt(ok, ok_total, s);
                adapt(lo, total_of(lo), s);
            }
        }
        out[i] = kSymbolBase[s];
        if (s < 4) ctx = (ctx * 4 + s) & mask;
    }
}

template <bool kHashed>
void decode_body_fused(CmPlan& p) {
    RangeDecoder rd(p.body);
    uint64_t ctx = 0;
    for (uint64_t done = 0; done < p.total;) {
        const uint64_t n = std::min(p.total - done, kOutputRun);
        decode_run<kHashed>(p, rd, ctx, grow_output(p, n), n);
        done += n;
    }
}

}  // namespace

std::optional<uint64_t> nucleotide_cm_declared_total(std::span<const uint8_t> stream) {
    if (stream.size() < 4 || stream[0] != 1 || stream[1] < 1 || stream[1] > 11) return std::nullopt;
    ByteCursor c(stream.data(), stream.size(), 4);
    auto lens = parse_cm_read_lengths(c);
    if (!lens.ok()) return std::nullopt;
    if (lens->uniform) return lens->count * lens->uniform_length;  // count <= 2^28: no overflow
    uint64_t total = 0;
    for (uint32_t len : lens->lengths) total += len;  // each took a stored byte: no wrap
    return total;
}

SeqResult<DecodedSequences> decode_nucleotide_cm(std::span<const uint8_t> stream) {
    ZELK_TRY(plan, plan_stream(stream));
    try {
        if (plan.hashed)
            decode_body_fused<true>(plan);
        else
            decode_body_fused<false>(plan);
    } catch (const std::bad_alloc&) {
        return make_err(err("declared total length too large to allocate"));
    }
    return finish(plan);
}

namespace seq_internal {

uint32_t range_over_total(uint32_t range, uint32_t total) { return divide_by_total(range, total); }

SeqResult<DecodedSequences> decode_nucleotide_cm_reference(std::span<const uint8_t> stream) {
    ZELK_TRY(plan, plan_stream(stream));
    try {
        decode_body_reference(plan);
    } catch (const std::bad_alloc&) {
        return make_err(err("declared total length too large to allocate"));
    }
    return finish(plan);
}

}  // namespace seq_internal

}  // namespace zelk
