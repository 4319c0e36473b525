// A reorder read block: version byte, read count, then length-prefixed
// sections, each a rANS stream or a nucleotide context-model stream. All
// sections are decoded first; then one op byte per read says how to build
// it: repeat the previous read (Match), place it on a template and patch it
// (Aligned: copy from the template, substitutions, then tail bytes past the
// template's end), or take the next novel read (Novel, versions 2 and 3).
// The versions differ only in what the template is (clustered.cpp,
// rescue.cpp, global.cpp); the block framing, the substitution and tail
// mechanics and the limits live here.
#include <algorithm>
#include <cstring>
#include <new>

#include "rans/rans.h"
#include "reorder/reorder_internal.h"

namespace zelk {

using reorder_detail::malformed;
using reorder_detail::ReadStreams;

// Reads a varint length at pos, then checks that the slice fits in what is left of the block.
// Comparing len with block.size() - pos, rather than pos + len with the size, avoids overflow. On
// success pos moves just past the slice. Example: a 10-byte block with pos 3 after the varint and
// len 8 fails as "truncated", because only 7 bytes remain.
ReorderResult<std::span<const uint8_t>> read_prefixed_slice(std::span<const uint8_t> block, uint64_t& pos) {
    auto [ok, len] = read_varint_at(block.data(), block.size(), pos);
    if (!ok) return make_err(malformed(kVarintTooLong));
    if (pos > block.size() || len > block.size() - pos) return make_err(malformed("truncated"));
    std::span<const uint8_t> s = block.subspan(pos, len);
    pos += len;
    return s;
}

// The limit is checked before any memory is taken, so a forged length cannot reach the allocator.
// A failed allocation becomes an error instead of an exception.
ReorderResult<std::string> new_read_buffer(uint64_t len) {
    if (len > REORDER_MAX_READ_LEN) return make_err(malformed("read length implausibly large"));
    try {
        return std::string(static_cast<size_t>(len), '\0');
    } catch (const std::bad_alloc&) {
        return make_err(malformed("read length too large to allocate"));
    }
}

namespace reorder_detail {

// The sum is taken in __int128, so no int64 base and delta can overflow. An offset equal to
// template_len is allowed, and such a read is all tail. Example: base 100 with delta -120 gives
// -20, which is "bad contig offset".
ReorderResult<uint64_t> checked_offset(int64_t base, int64_t delta, uint64_t template_len) {
    const __int128 sum = static_cast<__int128>(base) + delta;
    if (sum < 0) return make_err(malformed("bad contig offset"));
    if (sum > static_cast<__int128>(template_len)) return make_err(malformed("contig offset past reference"));
    return static_cast<uint64_t>(sum);
}

// Builds one aligned read. Its length comes from the lengths stream, then come the template copy,
// substitutions and tail bytes. Callers must have checked that offset <= t.len, since t.len -
// offset is unsigned. Example: t.len 150, offset 120 and len 50 give copy 30 and tail 20.
ReorderResult<std::string> build_aligned(ReadStreams& s, const TemplateView& t, uint64_t offset,
                                         const char* tail_underrun, uint64_t& copy_out) {
    ZELK_TRY(len, next_plain(s.lengths));
    ZELK_TRY(read, new_read_buffer(len));
    // Only the part of the read that overlaps the template is copied. The rest must come from the
    // tail stream.
    const uint64_t copy = std::min<uint64_t>(t.len - offset, len);
    char* out = read.data();
    // Clustered templates are profiles and give their per-position consensus byte. Other templates
    // give raw bases.
    if (t.profile) {
        const ProfileEntry* p = t.profile + offset;
        for (uint64_t k = 0; k < copy; ++k) out[k] = static_cast<char>(p[k].consensus);
    } else if (copy) {
        std::memcpy(out, t.bases + offset, copy);
    }

    // Each substitution takes one position delta and one replacement byte. The tail copy below
    // writes over positions from copy onward, so only substitutions inside the copied part stay in
    // the read.
    ZELK_TRY(subs, next_plain(s.sub_counts));
    uint64_t p = 0;
    for (uint64_t i = 0; i < subs; ++i) {
        ZELK_TRY(d, next_plain(s.sub_positions));
        // The byte is checked before the position is applied, so a run-out of sub bytes is caught
        // even when the position would be valid.
        if (s.sub_byte_pos >= s.sub_bytes.size()) return make_err(malformed("subs underrun"));
        // Positions are delta-coded and may repeat. Example: deltas 3, 0, 5 give positions 3, 3
        // and 8, and the later byte wins at 3.
        p += d;  // modulo 2^64
        if (p >= len) return make_err(malformed("mismatch position out of range"));
        out[p] = static_cast<char>(s.sub_bytes[s.sub_byte_pos++]);
    }

    const uint64_t tail = len - copy;
    // Written as a subtraction so it cannot overflow; tail_pos never exceeds tail.size(). The
    // message differs by version and is supplied by the caller.
    if (tail > s.tail.size() - s.tail_pos) return make_err(malformed(tail_underrun));
    if (tail) std::memcpy(out + copy, s.tail.data() + s.tail_pos, tail);
    s.tail_pos += tail;
    // The copied length goes back to the caller, which uses it to tell counted positions from new
    // ones when absorbing into a profile.
    copy_out = copy;
    return read;
}

// The first copy bytes are counted into existing entries. Since copy = min(profile length -
// offset, read length), they never pass the end. Bytes past copy only exist when the read runs
// past the profile's end, so appending them keeps the profile contiguous.
void profile_absorb(std::vector<ProfileEntry>& profile, uint64_t offset, const std::string& read, uint64_t copy) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(read.data());
    for (uint64_t k = 0; k < copy; ++k) profile_add(profile[offset + k], r[k]);
    if (copy < read.size()) {
        std::vector<ProfileEntry> more = profile_from_sequence({r + copy, read.size() - copy});
        profile.insert(profile.end(), more.begin(), more.end());
    }
}

// Novel reads are handed out in order. Their lengths come from the CM stream's lengths, and their
// bases come from a cursor over the concatenated bases.
ReorderResult<std::string> take_novel(ReadStreams& s) {
    if (s.novel_next >= s.novel.lengths.size()) return make_err(malformed("lit len underrun"));
    const uint64_t len = s.novel.lengths[s.novel_next++];
    const uint64_t have = s.novel.bases.size() - s.novel_base_pos;
    if (len > have) return make_err(malformed("lit data underrun"));
    std::string read(reinterpret_cast<const char*>(s.novel.bases.data() + s.novel_base_pos), len);
    s.novel_base_pos += len;
    return read;
}

}  // namespace reorder_detail

namespace {

using namespace reorder_detail;

// How one section is decoded and where its bytes go.
enum class Section : uint8_t {
    // Each kind fixes both the decoder used (rANS or nucleotide CM) and the ReadStreams field that
    // receives the result.
    Ops, Selectors, Offsets, Lengths, SubCounts, SubBytes, SubPositions, TailCm, TailRans, NovelCm,
};

// The order here is the order of sections in the block. SubBytes must come before SubPositions,
// because the bound for the positions comes from the decoded sub_bytes size.
constexpr Section kClusteredSections[] = {Section::Ops,      Section::Offsets,      Section::Lengths,
                                          Section::SubCounts, Section::SubBytes,     Section::SubPositions,
                                          Section::TailCm,   Section::NovelCm};
constexpr Section kRescueSections[] = {Section::Ops,       Section::Selectors, Section::Offsets,
                                       Section::Lengths,   Section::SubCounts, Section::SubBytes,
                                       Section::SubPositions, Section::TailCm, Section::NovelCm};
constexpr Section kGlobalSections[] = {Section::Ops,       Section::Selectors, Section::Offsets,
                                       Section::Lengths,   Section::SubCounts, Section::SubBytes,
                                       Section::SubPositions, Section::TailRans};

// rANS errors are wrapped as reorder errors; the bound caps the decoded size before allocation.
ReorderResult<std::vector<uint8_t>> rans_section(std::span<const uint8_t> bytes, uint64_t bound) {
    auto r = rans_decode(bytes, bound);
    if (!r.ok()) return make_err(ReorderError::from_rans(r.error()));
    return std::move(r).value();
}

ReorderResult<DecodedSequences> cm_section(std::span<const uint8_t> bytes) {
    auto d = decode_nucleotide_cm(bytes);
    if (!d.ok()) return make_err(ReorderError::from_seq(d.error()));
    return std::move(d).value();
}

// Sets a decoded-size bound for each section from the read count n. Ops allow one byte per read.
// The varint streams allow 10 bytes per read, saturating, so n = 1000 gives 10000. Positions allow
// 10 bytes per substitution byte. Tails use the global output cap.
ReorderResult<Unit> decode_section(Section kind, std::span<const uint8_t> bytes, uint64_t n, ReadStreams& s) {
    const uint64_t ten_n = saturating_mul(10, n);
    switch (kind) {
        case Section::Ops: {
            ZELK_TRY(v, rans_section(bytes, n));
            s.ops = std::move(v);
            break;
        }
        case Section::Selectors: {
            ZELK_TRY(v, rans_section(bytes, ten_n));
            s.selector_bytes = std::move(v);
            break;
        }
        case Section::Offsets: {
            ZELK_TRY(v, rans_section(bytes, ten_n));
            s.offset_bytes = std::move(v);
            break;
        }
        case Section::Lengths: {
            ZELK_TRY(v, rans_section(bytes, ten_n));
            s.length_bytes = std::move(v);
            break;
        }
        case Section::SubCounts: {
            ZELK_TRY(v, rans_section(bytes, ten_n));
            s.sub_count_bytes = std::move(v);
            break;
        }
        case Section::SubBytes: {
            ZELK_TRY(v, rans_section(bytes, REORDER_MAX_SUBST_BYTES));
            s.sub_bytes = std::move(v);
            break;
        }
        case Section::SubPositions: {
            ZELK_TRY(v, rans_section(bytes, saturating_mul(10, s.sub_bytes.size())));
            s.sub_pos_bytes = std::move(v);
            break;
        }
        case Section::TailRans: {
            ZELK_TRY(v, rans_section(bytes, REORDER_MAX_OUTPUT));
            s.tail = std::move(v);
            break;
        }
        case Section::TailCm: {
            ZELK_TRY(d, cm_section(bytes));
            s.tail = std::move(d.bases);  // the CM read lengths are not used
            break;
        }
        case Section::NovelCm: {
            ZELK_TRY(d, cm_section(bytes));
            s.novel = std::move(d);
            break;
        }
    }
    return Unit{};
}

// First fixes the layout from the version byte, then reads the read count and slices every
// section. Next it decodes all sections and binds the cursors. Only after that does it build the
// reads one op at a time, with per-version template state.
ReorderResult<std::vector<std::string>> decode_block(std::span<const uint8_t> block,
                                                     const ReferenceContigs* reference) {
    if (block.empty()) return make_err(malformed("unsupported version"));
    const uint8_t version = block[0];
    std::span<const Section> layout;
    switch (version) {
        case static_cast<uint8_t>(ReorderVersion::Clustered): layout = kClusteredSections; break;
        case static_cast<uint8_t>(ReorderVersion::Rescue): layout = kRescueSections; break;
        case static_cast<uint8_t>(ReorderVersion::Global): layout = kGlobalSections; break;
        default: return make_err(malformed("unsupported version"));
    }
    const bool global = version == static_cast<uint8_t>(ReorderVersion::Global);
    // Version-4 reads are placed on contigs of the global reference, so they cannot be built
    // without it.
    if (global && !reference) return make_err(malformed("version-4 block without reference"));

    uint64_t pos = 1;
    auto [ok, n] = read_varint_at(block.data(), block.size(), pos);
    if (!ok) return make_err(malformed(kVarintTooLong));
    if (n > REORDER_MAX_READS) return make_err(malformed("read count exceeds decode limit"));

    // Nine slots is the length of the longest layout, the rescue one.
    std::span<const uint8_t> sections[9];
    for (size_t i = 0; i < layout.size(); ++i) {
        ZELK_TRY(sec, read_prefixed_slice(block, pos));
        sections[i] = sec;
    }
    ReadStreams s;
    // Every section must be decoded before bind_cursors, which sets the read cursors over the
    // decoded bytes.
    for (size_t i = 0; i < layout.size(); ++i) ZELK_CHECK(decode_section(layout[i], sections[i], n, s));
    s.bind_cursors();

    std::vector<std::string> reads;
    // Every read needs an op, so the decoded ops bound the list as well.
    reads.reserve(std::min<uint64_t>({n, REORDER_READ_RESERVE_CAP, s.ops.size()}));
    uint64_t total = 0;
    ClusterState cluster;
    RescueState rescue;
    GlobalState glob;
    glob.reference = reference;

    for (uint64_t i = 0; i < n; ++i) {
        if (s.op_pos >= s.ops.size()) return make_err(malformed("op underrun"));
        const uint8_t op = s.ops[s.op_pos++];
        std::string read;
        if (op == static_cast<uint8_t>(ReorderOp::Match)) {
            // A repeated read copies the last built read. The first read has nothing to copy.
            if (i == 0) return make_err(malformed("MATCH with no previous"));
            read = reads.back();
        } else if (op == static_cast<uint8_t>(ReorderOp::Novel) && !global) {
            ZELK_TRY(r, take_novel(s));
            read = std::move(r);
            if (version == static_cast<uint8_t>(ReorderVersion::Clustered)) {
                clustered_novel(cluster, read);
            } else {
                rescue_novel(rescue, read);
            }
        } else if (op == static_cast<uint8_t>(ReorderOp::Aligned)) {
            switch (version) {
                case static_cast<uint8_t>(ReorderVersion::Clustered): {
                    ZELK_TRY(r, clustered_aligned(s, cluster));
                    read = std::move(r);
                    break;
                }
                case static_cast<uint8_t>(ReorderVersion::Rescue): {
                    ZELK_TRY(r, rescue_aligned(s, rescue));
                    read = std::move(r);
                    break;
                }
                default: {
                    ZELK_TRY(r, global_aligned(s, glob));
                    read = std::move(r);
                    break;
                }
            }
        } else {
            return make_err(malformed("unknown op"));
        }
        // The running total is checked after each read, so decoding stops as soon as output passes
        // REORDER_MAX_OUTPUT.
        total += read.size();
        reads.push_back(std::move(read));
        if (total > REORDER_MAX_OUTPUT) return make_err(malformed("reconstructed output exceeds decode limit"));
    }
    return reads;
}

}  // namespace

// Turns an allocation failure anywhere in decoding into a malformed-block error, so callers only
// see Result values.
ReorderResult<std::vector<std::string>> decode_reorder_reads(std::span<const uint8_t> block,
                                                             const ReferenceContigs* reference) {
    try {
        return decode_block(block, reference);
    } catch (const std::bad_alloc&) {
        // Every size is bounded first; only an exhausted machine gets here.
        return make_err(malformed("reconstructed output too large to allocate"));
    }
}

}  // namespace zelk
