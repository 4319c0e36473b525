// Refpack: the reference as 2-bit packed bases.
//
// Layout after the method byte: contig count, the reflzma-coded list of
// contig lengths (raw and coded sizes first), the base count, a list of
// exceptions (delta-coded positions, each with the raw byte that replaces the
// packed base there: N, lower case, anything not A/C/G/T), and finally the
// reflzma-coded packed bases, four per byte, the first in the lowest bits.
// Every declared size is held to C = (L + 1) * 2^18, L being the bytes after
// the method byte, before anything is reserved.
#include <algorithm>
#include <new>

#include "reorder/reorder_internal.h"

namespace zelk {

using reorder_detail::malformed;

// Expands `total` bases from the packed bytes and then overwrites the listed positions with their
// raw bytes. The packed stream may be longer than needed, and the extra bytes are ignored. An
// exception out of range fails the whole call instead of being skipped.
ReorderResult<std::vector<uint8_t>> refpack_unpack(std::span<const uint8_t> packed, uint64_t total,
                                                   std::span<const RefpackException> exceptions) {
    // This rounds up to whole bytes at four bases per byte, so total = 10 needs 2 + 1 = 3 packed
    // bytes.
    const uint64_t need = total / 4 + (total % 4 != 0);
    if (packed.size() < need) return make_err(malformed("refpack: packed stream too short"));
    std::vector<uint8_t> out;
    try {
        // A huge `total` can make resize throw either bad_alloc or length_error. Both are turned
        // into a malformed error, so no exception leaves the function.
        out.resize(total);
    } catch (const std::bad_alloc&) {
        return make_err(malformed("refpack: output too large to allocate"));
    } catch (const std::length_error&) {
        return make_err(malformed("refpack: output too large to allocate"));
    }
    static constexpr uint8_t kAcgt[4] = {'A', 'C', 'G', 'T'};
    const uint64_t whole = total / 4;
    uint8_t* dst = out.data();
    // The loop covers full bytes only and takes the lowest two bits first. For example, byte 0x1B
    // gives T (bits 11), G (10), C (01), A (00), which is "TGCA".
    for (uint64_t i = 0; i < whole; ++i) {
        const uint8_t b = packed[i];
        dst[0] = kAcgt[b & 3];
        dst[1] = kAcgt[(b >> 2) & 3];
        dst[2] = kAcgt[(b >> 4) & 3];
        dst[3] = kAcgt[b >> 6];
        dst += 4;
    }
    // This handles the 1 to 3 bases left in a partial last byte. With total = 10, bases 8 and 9
    // come from bits 0-1 and 2-3 of packed[2].
    for (uint64_t i = whole * 4; i < total; ++i) out[i] = kAcgt[(packed[i / 4] >> (2 * (i % 4))) & 3];
    // Exceptions are applied in list order, so when two share a position, the later byte wins.
    for (const RefpackException& e : exceptions) {
        if (e.position >= total) return make_err(malformed("refpack: exception out of range"));
        out[e.position] = e.byte;
    }
    return out;
}

namespace reorder_detail {

ReorderResult<ReferenceContigs> decode_refpack(std::span<const uint8_t> s) {
    const uint64_t L = s.size();
    // C = (L + 1) * 2^18, saturated to UINT64_MAX once L << 18 would overflow. For example, L =
    // 100 gives 101 * 262144 = 26,476,544.
    const uint64_t cap = L >= (uint64_t{1} << 46) ? UINT64_MAX : (L << 18) + (uint64_t{1} << 18);
    uint64_t pos = 0;
    // Every header field reads through this lambda from the one cursor `pos`. The value read is
    // stored even when the read fails.
    auto varint = [&](uint64_t& v) {
        auto [ok, x] = read_varint_at(s.data(), s.size(), pos);
        v = x;
        return ok;
    };

    uint64_t n_contigs = 0;
    if (!varint(n_contigs)) return make_err(malformed("refpack: bad contig count"));
    if (n_contigs > cap) return make_err(malformed("refpack: implausible contig count"));
    uint64_t lens_raw_len = 0, lens_coded_len = 0;
    if (!varint(lens_raw_len)) return make_err(malformed("refpack: bad lens raw len"));
    if (!varint(lens_coded_len)) return make_err(malformed("refpack: bad lens coded len"));
    if (lens_raw_len > cap) return make_err(malformed("refpack: lens length exceeds capacity"));
    uint64_t lens_end = 0;
    // The end is computed with an overflow check before the bound check, so a huge coded length
    // cannot wrap below L.
    if (__builtin_add_overflow(pos, lens_coded_len, &lens_end))
        return make_err(malformed("refpack: lens stream length overflows"));
    if (lens_end > L) return make_err(malformed("refpack: truncated lens stream"));
    // The lengths are decoded to exactly lens_raw_len bytes, and `pos` then skips the coded bytes.
    auto lens_raw = reflzma_decode(s.subspan(pos, lens_coded_len), lens_raw_len);
    if (!lens_raw.ok()) return make_err(ReorderError::from_seq(lens_raw.error()));
    pos = lens_end;

    std::vector<uint32_t> lengths;
    // The reserve is capped at 2^20 entries, so a large but accepted count still grows the vector
    // only as lengths are actually read.
    lengths.reserve(std::min<uint64_t>(n_contigs, 1048576));
    {
        uint64_t lp = 0;
        // The lengths are parsed from the decoded buffer with their own cursor `lp`. Bytes left
        // over after n_contigs lengths are ignored.
        for (uint64_t i = 0; i < n_contigs; ++i) {
            auto [ok, v] = read_varint_at(lens_raw->data(), lens_raw->size(), lp);
            if (!ok) return make_err(malformed("refpack: bad contig len"));
            lengths.push_back(static_cast<uint32_t>(v));  // a u32: the low 32 bits
        }
    }
    // The decoded lengths buffer is released before the bases are decoded, which lowers peak
    // memory.
    lens_raw = std::vector<uint8_t>{};

    uint64_t total = 0;
    if (!varint(total)) return make_err(malformed("refpack: bad total"));
    if (total > cap) return make_err(malformed("refpack: declared length exceeds capacity"));
    uint64_t exc_count = 0;
    if (!varint(exc_count)) return make_err(malformed("refpack: bad exc count"));
    // Deltas may be 0, so positions can repeat, but there can still never be more exceptions than
    // bases.
    if (exc_count > total) return make_err(malformed("refpack: too many exceptions"));
    std::vector<RefpackException> exceptions;
    exceptions.reserve(std::min<uint64_t>(exc_count, 1048576));
    uint64_t prev = 0;
    // Each position is a delta from the previous one, and the first is a delta from 0. For
    // example, deltas 3, 0, 5 give positions 3, 3, 8. Each position is followed at once by its raw
    // byte.
    for (uint64_t i = 0; i < exc_count; ++i) {
        uint64_t delta = 0;
        if (!varint(delta)) return make_err(malformed("refpack: bad exc pos"));
        uint64_t at = 0;
        if (__builtin_add_overflow(prev, delta, &at) || at >= total)
            return make_err(malformed("refpack: exception position out of range"));
        if (pos >= L) return make_err(malformed("refpack: truncated exc byte"));
        exceptions.push_back({at, s[pos++]});
        prev = at;
    }

    const uint64_t packed_len = total / 4 + (total % 4 != 0);
    // Everything after the exceptions is the packed-base stream, decoded to ceil(total / 4) bytes.
    auto packed = reflzma_decode(s.subspan(std::min<uint64_t>(pos, L)), packed_len);
    if (!packed.ok()) return make_err(ReorderError::from_seq(packed.error()));
    ZELK_TRY(bases, refpack_unpack(*packed, total, exceptions));
    packed = std::vector<uint8_t>{};

    uint64_t sum = 0;
    bool overflow = false;
    // The overflow flag is sticky, so one wrap anywhere rejects the whole sum.
    for (uint32_t len : lengths) overflow |= __builtin_add_overflow(sum, uint64_t{len}, &sum);
    if (overflow || sum != total) return make_err(malformed("refpack: length/seq disagreement"));
    // contig_offsets takes over the bases and builds the offsets from the lengths.
    return contig_offsets(lengths, std::move(bases));
}

}  // namespace reorder_detail

}  // namespace zelk
