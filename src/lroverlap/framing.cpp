// Sub-stream framings, read layout and exception pass of long-read payloads
// (also read by the plain layout's global reference). Positions are u64
// offsets into the codec payload; every length read from the payload is
// checked against the bytes that remain before it is used.
#include "lroverlap/lroverlap.h"

#include "bytes/byte_cursor.h"
#include "rans/rans.h"

namespace zelk {

namespace {

constexpr LrOverlapError kMalformed{};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Moves `pos` past `m` bytes when they lie inside the payload.
bool take_bytes(uint64_t len, uint64_t& pos, uint64_t m) {
    uint64_t end;
    if (__builtin_add_overflow(pos, m, &end) || end > len) return false;
    pos = end;
    return true;
}

}  // namespace

LrResult<std::vector<uint8_t>> read_rans_substream(std::span<const uint8_t> payload, uint64_t& pos) {
    auto [ok_n, n] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_n) return make_err(kMalformed);
    if (n == 0) return std::vector<uint8_t>{};
    auto [ok_m, m] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_m) return make_err(kMalformed);
    const uint64_t start = pos;
    if (!take_bytes(payload.size(), pos, m)) return make_err(kMalformed);
    auto decoded = rans_decode(payload.data() + start, static_cast<size_t>(m), n);
    if (!decoded.ok() || decoded->size() != n) return make_err(kMalformed);
    return std::move(decoded).value();
}

LrResult<std::pair<uint64_t, RangeDecoder>> open_range_substream(std::span<const uint8_t> payload, uint64_t& pos) {
    auto [ok_k, k] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_k) return make_err(kMalformed);
    auto [ok_m, m] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_m) return make_err(kMalformed);
    const uint64_t start = pos;
    if (!take_bytes(payload.size(), pos, m)) return make_err(kMalformed);
    return std::pair<uint64_t, RangeDecoder>{k, RangeDecoder(payload.data() + start, m)};
}

LrResult<std::vector<uint64_t>> offsets_from_lengths(std::span<const uint32_t> lengths, uint64_t total) {
    std::vector<uint64_t> offsets;
    offsets.reserve(lengths.size() + 1);
    uint64_t at = 0;
    offsets.push_back(0);
    // u32 lengths: a u64 sum of at most 2^64 / 2^32 of them cannot wrap, and
    // no vector holds that many.
    for (uint32_t len : lengths) {
        at += len;
        offsets.push_back(at);
    }
    if (at != total) return make_err(kMalformed);
    return offsets;
}

LrResult<ReadLayout> parse_read_layout(std::span<const uint8_t> payload, uint64_t& pos, uint64_t payload_len) {
    ReadLayout layout;
    auto [ok_n, n_reads] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_n) return make_err(kMalformed);
    auto [ok_t, total] = read_varint_at(payload.data(), payload.size(), pos);
    if (!ok_t) return make_err(kMalformed);
    if (total > saturating_mul(payload_len + 1, uint64_t{1} << 14)) return make_err(kMalformed);

    ZELK_TRY(list, read_rans_substream(payload, pos));
    // Every length takes at least one byte of the decoded list, so the list's
    // size bounds what may be reserved.
    if (n_reads > list.size()) return make_err(kMalformed);
    layout.lengths.reserve(static_cast<size_t>(n_reads));
    uint64_t lp = 0;
    for (uint64_t i = 0; i < n_reads; ++i) {
        auto [ok, v] = read_varint_at(list.data(), list.size(), lp);
        if (!ok || v > UINT32_MAX) return make_err(kMalformed);
        layout.lengths.push_back(static_cast<uint32_t>(v));
    }
    ZELK_TRY(offsets, offsets_from_lengths(layout.lengths, total));
    layout.n_reads = n_reads;
    layout.total = total;
    layout.offsets = std::move(offsets);
    return layout;
}

LrResult<Unit> apply_exceptions(std::span<uint8_t> output, std::span<const uint8_t> deltas,
                                std::span<const uint8_t> exceptions) {
    uint64_t p = 0;
    uint64_t dp = 0;
    for (uint8_t b : exceptions) {
        auto [ok, d] = read_varint_at(deltas.data(), deltas.size(), dp);
        if (!ok) return make_err(kMalformed);
        p += d;  // modulo 2^64 by design
        if (p >= output.size()) return make_err(kMalformed);
        output[p] = b;
    }
    return Unit{};
}

}  // namespace zelk
