// The global reference of a reordered archive and the version-4 placement
// of reads on it.
//
// The reference stream starts with a method byte. Method 0 is one nucleotide
// context-model stream whose reads are the contigs; method 1 splits the
// contigs into blocks, each its own context-model stream, decoded in parallel
// and concatenated in block order; method 4 (refpack.cpp) packs the bases two
// bits each. Whatever the method, the result is one vector of bases with
// running contig offsets.
//
// A version-4 read names its contig by a zigzag delta from the previous
// read's contig id and its offset by a delta from the last offset used on
// that contig, so reads sorted along a contig cost a few bits each.
#include <oneapi/tbb/blocked_range.h>

#include <new>

#include "bytes/parallel.h"
#include "reorder/reorder_internal.h"

namespace zelk {

using reorder_detail::malformed;

// Defined in refpack.cpp.
namespace reorder_detail {
ReorderResult<ReferenceContigs> decode_refpack(std::span<const uint8_t> body);
}

ReorderResult<ReferenceContigs> contig_offsets(std::span<const uint32_t> lengths, std::vector<uint8_t> bases) {
    ReferenceContigs out;
    out.offsets.clear();
    out.offsets.reserve(lengths.size() + 1);
    uint64_t sum = 0;
    out.offsets.push_back(0);
    for (uint32_t len : lengths) {
        sum += len;  // at most 2^32 contigs of 2^32 - 1: no overflow in practice, wraps harmlessly
        out.offsets.push_back(sum);
    }
    if (sum != bases.size()) return make_err(malformed("reference length disagreement"));
    out.bases = std::move(bases);
    return out;
}

ReorderResult<std::vector<DecodedSequences>> decode_reference_blocks(std::span<const ReferenceBlock> blocks) {
    std::vector<std::optional<DecodedSequences>> slots(blocks.size());
    reorder_detail::FirstFailure<ReorderError> fail;
    // Outside any arena this runs on the process-wide one.
    pool_parallel_for(tbb::blocked_range<size_t>(0, blocks.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            if (fail.stop.load(std::memory_order_relaxed)) return;
            try {
                auto d = decode_nucleotide_cm(blocks[i].stream);
                if (!d.ok()) {
                    fail.record(ReorderError::from_seq(d.error()));
                    return;
                }
                if (d->lengths.size() != blocks[i].contig_count) {
                    fail.record(malformed("blocked reference contig count mismatch"));
                    return;
                }
                slots[i].emplace(std::move(d).value());
            } catch (const std::bad_alloc&) {
                fail.record(malformed("reference block too large to allocate"));
                return;
            }
        }
    });
    if (fail.error) return make_err(std::move(*fail.error));
    std::vector<DecodedSequences> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

namespace {

ReorderResult<ReferenceContigs> decode_method_nucleotide(std::span<const uint8_t> s) {
    uint64_t pos = 0;
    auto [ok_n, n_contigs] = read_varint_at(s.data(), s.size(), pos);
    if (!ok_n) return make_err(malformed(kVarintTooLong));
    auto [ok_len, len] = read_varint_at(s.data(), s.size(), pos);
    if (!ok_len) return make_err(malformed(kVarintTooLong));
    if (len > s.size() - pos) return make_err(malformed("truncated"));
    auto d = decode_nucleotide_cm(s.subspan(pos, len));
    if (!d.ok()) return make_err(ReorderError::from_seq(d.error()));
    if (d->lengths.size() != n_contigs) return make_err(malformed("reference contig count mismatch"));
    return contig_offsets(d->lengths, std::move(d->bases));
}

ReorderResult<ReferenceContigs> decode_method_blocked(std::span<const uint8_t> s) {
    uint64_t pos = 0;
    auto [ok_n, n_blocks] = read_varint_at(s.data(), s.size(), pos);
    if (!ok_n) return make_err(malformed(kVarintTooLong));
    if (n_blocks > s.size() / 2) return make_err(malformed("reference block count exceeds stream size"));
    std::vector<ReferenceBlock> blocks;
    try {
        blocks.reserve(n_blocks);
    } catch (const std::bad_alloc&) {
        return make_err(malformed("reference block count too large to allocate"));
    } catch (const std::length_error&) {
        return make_err(malformed("reference block count too large to allocate"));
    }
    for (uint64_t b = 0; b < n_blocks; ++b) {
        auto [ok_c, count] = read_varint_at(s.data(), s.size(), pos);
        if (!ok_c) return make_err(malformed(kVarintTooLong));
        auto [ok_l, len] = read_varint_at(s.data(), s.size(), pos);
        if (!ok_l) return make_err(malformed(kVarintTooLong));
        if (len > s.size() - pos) return make_err(malformed("truncated"));
        blocks.push_back({count, s.subspan(pos, len)});
        pos += len;
    }
    ZELK_TRY(decoded, decode_reference_blocks(blocks));
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> bases;
    for (DecodedSequences& d : decoded) {
        lengths.insert(lengths.end(), d.lengths.begin(), d.lengths.end());
        if (bases.empty()) {
            bases = std::move(d.bases);
        } else {
            bases.insert(bases.end(), d.bases.begin(), d.bases.end());
        }
        d = DecodedSequences{};
    }
    return contig_offsets(lengths, std::move(bases));
}

}  // namespace

ArchiveResult<ReferenceContigs> decode_reference_stream(std::span<const uint8_t> stream) {
    if (stream.empty()) return make_err(ArchiveError::malformed("reorder reference: bad method tag"));
    const uint8_t method = stream[0];
    const std::span<const uint8_t> body = stream.subspan(1);
    std::optional<ReorderResult<ReferenceContigs>> r;
    try {
        switch (method) {
            case static_cast<uint8_t>(RefMethod::Nucleotide):
                r.emplace(decode_method_nucleotide(body));
                break;
            case static_cast<uint8_t>(RefMethod::Blocked):
                r.emplace(decode_method_blocked(body));
                break;
            case static_cast<uint8_t>(RefMethod::Refpack):
                r.emplace(reorder_detail::decode_refpack(body));
                break;
            default:
                return make_err(ArchiveError::malformed("reorder reference: bad method tag"));
        }
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError(malformed("reference too large to allocate")));
    }
    if (!r->ok()) return make_err(ArchiveError(std::move(*r).error()));
    return std::move(*r).value();
}

namespace reorder_detail {

ReorderResult<std::string> global_aligned(ReadStreams& s, GlobalState& st) {
    ZELK_TRY(id_delta, next_signed(s.selectors));
    const uint64_t id = st.running_id + static_cast<uint64_t>(id_delta);  // wraps in u64
    st.running_id = id;
    if (id > 0xFFFFFFFFull) return make_err(malformed("bad contig id"));
    if (id >= st.reference->contig_count()) return make_err(malformed("contig id out of range"));
    ZELK_TRY(off_delta, next_signed(s.offsets));
    const std::span<const uint8_t> contig = contig_slice(*st.reference, id);
    uint64_t& last = st.last_offsets[static_cast<uint32_t>(id)];
    // A negative offset fails before the last offset changes; one past the
    // contig is stored first (the block fails either way).
    const __int128 sum = static_cast<__int128>(last) + off_delta;
    if (sum < 0) return make_err(malformed("bad contig offset"));
    if (sum > static_cast<__int128>(UINT64_MAX)) return make_err(malformed("contig offset past reference"));
    last = static_cast<uint64_t>(sum);
    if (last > contig.size()) return make_err(malformed("contig offset past reference"));
    TemplateView t{nullptr, contig.data(), contig.size()};
    uint64_t copy = 0;
    return build_aligned(s, t, last, "tail underrun", copy);
}

}  // namespace reorder_detail

}  // namespace zelk
