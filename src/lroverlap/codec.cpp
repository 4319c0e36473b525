// Long-read overlap codec (sequence codecs 1 and 2).
//
// Reads are stored grouped by the reference they align to. An aligned read
// names its start on the reference (a zigzag delta from the previous start of
// its group) and its strand, and is rebuilt from an edit script: Match runs
// copied from the reference, substituted bases, inserted bases and deleted
// reference runs. The operation symbols are range-coded under a context of
// the last two operations (ctx = ((ctx & 15) << 2) | op, running through the
// whole payload); substituted bases under the reference base they replace;
// inserted bases under the previous base. All counts and lengths are varints
// in rANS sub-streams. Reads that align nowhere are 2-bit literal codes. The
// references travel in the payload (mode 1) or are the archive's global
// reference contigs (mode 2).
#include <cstring>

#include "align/edit_ops.h"
#include "dna/bases.h"
#include "lroverlap/lroverlap_internal.h"

namespace zelk {

using lro::kMalformed;
using lro::sat_add;
using lro::StringReader;

namespace {

// Decodes the edit script of one aligned read of `target` > 0 bases against
// `slice`. Returns false on a missing varint or an insertion longer than the
// read; the caller then checks the produced length.
bool decode_edit_script(lro::EditStreams& e, std::span<const uint8_t> slice, uint64_t target, EditScript& script,
                        uint64_t& produced) {
    const uint64_t len = slice.size();
    uint64_t cursor = 0;
    unsigned prev = 4;
    produced = 0;
    // Saturating sums: a run length near 2^64 ends the read (and fails the
    // length check) instead of wrapping round and letting the script grow.
    do {
        const unsigned op = e.decode_op();
        switch (op) {
            case 0: {
                uint64_t n;
                if (!e.match_lengths.next_varint(n)) return false;
                if (n > 0) {
                    uint64_t last;
                    prev = (!__builtin_add_overflow(cursor, n - 1, &last) && last < len) ? base_code(slice[last]) : 4;
                }
                produced = sat_add(produced, n);
                cursor = sat_add(cursor, n);
                script.ops.push_back({EditKind::Match, 0, static_cast<uint32_t>(n)});
                break;
            }
            case 1: {
                const unsigned code = cursor < len ? base_code(slice[cursor]) : 4;
                const unsigned s = e.decode_sub(code);
                script.ops.push_back({EditKind::Sub, lro::symbol_base(s), 0});
                prev = s;
                produced = sat_add(produced, 1);
                cursor = sat_add(cursor, 1);
                break;
            }
            case 2: {
                uint64_t n;
                if (!e.indel_lengths.next_varint(n) || n > target) return false;
                for (uint64_t k = 0; k < n; ++k) {
                    const unsigned s = e.decode_ins(prev);
                    script.inserted.push_back(lro::symbol_base(s));
                    prev = s;
                }
                script.ops.push_back({EditKind::Ins, 0, static_cast<uint32_t>(n)});
                produced = sat_add(produced, n);
                break;
            }
            default: {
                uint64_t n;
                if (!e.indel_lengths.next_varint(n)) return false;
                const uint32_t run = static_cast<uint32_t>(n);
                cursor = sat_add(cursor, run);
                script.ops.push_back({EditKind::Del, 0, run});
                break;
            }
        }
        e.finish_op(op);
    } while (produced < target);
    return true;
}

}  // namespace

LrResult<Unit> place_read(std::span<uint8_t> output, const ReadLayout& layout, uint64_t id,
                          std::span<const uint8_t> bases) {
    if (id >= layout.lengths.size() || bases.size() != layout.lengths[id]) return make_err(kMalformed);
    if (!bases.empty()) std::memcpy(output.data() + layout.offsets[id], bases.data(), bases.size());
    return Unit{};
}

LrResult<ReadLayout> parse_lro_header(std::span<const uint8_t> payload, uint8_t mode, uint64_t& pos) {
    if (payload.size() < 4 || std::memcmp(payload.data(), "LRO", 3) != 0) return make_err(kMalformed);
    if (payload[3] != mode) return make_err(kMalformed);
    pos = 4;
    return parse_read_layout(payload, pos, payload.size());
}

LrResult<std::vector<uint8_t>> decode_lro_body(std::span<const uint8_t> payload, uint64_t pos,
                                               std::span<const std::span<const uint8_t>> references,
                                               const ReadLayout& layout) {
    const uint64_t n_refs = references.size();
    ZELK_TRY(group_bytes, read_rans_substream(payload, pos));
    StringReader ids{}, kinds{}, strands{}, starts{};
    ZELK_CHECK(lro::read_strings(payload, pos, {&ids, &kinds, &strands, &starts}));
    ZELK_TRY(tail, lro::read_payload_tail(payload, pos));
    lro::EditStreams& edits = *tail.edits;
    const std::span<const uint8_t> literal = tail.literal;

    // n_refs + 1 group sizes; each takes at least one byte of the string.
    if (n_refs >= group_bytes.size()) return make_err(kMalformed);
    std::vector<uint64_t> group_sizes(n_refs + 1);
    uint64_t gp = 0;
    for (uint64_t& size : group_sizes) {
        auto [ok, v] = read_varint_at(group_bytes.data(), group_bytes.size(), gp);
        if (!ok) return make_err(kMalformed);
        size = v;
    }

    ZELK_TRY(output, lro::alloc_output(layout.total));
    EditScript script;
    std::vector<uint8_t> read;
    uint64_t literal_pos = 0;

    for (uint64_t g = 0; g <= n_refs; ++g) {
        uint64_t running_start = 0;
        for (uint64_t r = 0; r < group_sizes[g]; ++r) {
            uint64_t id;
            uint8_t kind;
            if (!ids.next_varint(id) || id >= layout.n_reads) return make_err(kMalformed);
            if (!kinds.next_byte(kind)) return make_err(kMalformed);
            const uint64_t target = layout.lengths[id];

            if (kind == 1) {
                read.clear();
                if (!lro::take_literal(literal, literal_pos, target, read)) return make_err(kMalformed);
                ZELK_CHECK(place_read(output, layout, id, read));
                continue;
            }

            uint8_t strand;
            uint64_t zz;
            if (g >= n_refs || !strands.next_byte(strand) || !starts.next_varint(zz)) return make_err(kMalformed);
            running_start += static_cast<uint64_t>(zigzag_decode(zz));  // wraps by design
            const std::span<const uint8_t> ref = references[g];
            if (running_start > ref.size()) return make_err(kMalformed);
            const std::span<const uint8_t> slice = ref.subspan(running_start);

            script.clear();
            uint64_t produced = 0;
            if (target > 0 && !decode_edit_script(edits, slice, target, script, produced))
                return make_err(kMalformed);
            if (produced != target) return make_err(kMalformed);
            apply_edit_ops(slice, script, read);
            if (read.size() != target) return make_err(kMalformed);
            if (strand != 0) read = reverse_complement(read);
            ZELK_CHECK(place_read(output, layout, id, read));
        }
    }

    ZELK_CHECK(lro::finish_output(output, tail));
    return output;
}

LrResult<DecodedSequences> decode_lro(std::span<const uint8_t> payload, uint8_t mode,
                                      const std::vector<std::vector<uint8_t>>* contigs) {
    if (mode != 1 && mode != 2) return make_err(kMalformed);
    uint64_t pos = 0;
    ZELK_TRY(layout, parse_lro_header(payload, mode, pos));

    std::vector<uint8_t> ref_bases;
    std::vector<std::span<const uint8_t>> refs;
    if (mode == 1) {
        auto [ok, n_refs] = read_varint_at(payload.data(), payload.size(), pos);
        if (!ok) return make_err(kMalformed);
        ZELK_TRY(len_bytes, read_rans_substream(payload, pos));
        ZELK_TRY(bases, read_rans_substream(payload, pos));
        ref_bases = std::move(bases);
        // Each length takes at least one byte, which bounds the reservation.
        if (n_refs > len_bytes.size()) return make_err(kMalformed);
        refs.reserve(static_cast<size_t>(n_refs));
        uint64_t lp = 0, start = 0;
        for (uint64_t r = 0; r < n_refs; ++r) {
            auto [ok_len, len] = read_varint_at(len_bytes.data(), len_bytes.size(), lp);
            uint64_t end;
            if (!ok_len || __builtin_add_overflow(start, len, &end) || end > ref_bases.size())
                return make_err(kMalformed);
            refs.emplace_back(ref_bases.data() + start, static_cast<size_t>(len));
            start = end;
        }
    } else {
        if (contigs == nullptr) return make_err(kMalformed);
        refs.reserve(contigs->size());
        for (const auto& c : *contigs) refs.emplace_back(c);
    }

    ZELK_TRY(bases, decode_lro_body(payload, pos, refs, layout));
    return DecodedSequences{std::move(layout.lengths), std::move(bases)};
}

}  // namespace zelk
