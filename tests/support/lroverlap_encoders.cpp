// Test-only encoders of the long-read codecs. Models, contexts and the
// aligner are written here from the payload formats; only the byte layout
// is shared with the decoders.
#include "support/lroverlap_encoders.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "rans/rans.h"
#include "support/range_encoder.h"

namespace zelk::test {

namespace {

// Every encoder error ends the test program here, with the message on stderr.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lroverlap_encoders: %s\n", what);
    std::abort();
}

// Little-endian base-128 varint: seven bits per byte, low group first, with the high bit set on
// every byte but the last; for example, 300 is written as 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Maps signed values to unsigned values so that small magnitudes stay small: 0→0, -1→1, 1→2, -2→3.
uint64_t zigzag(int64_t x) { return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63); }

// Gives 2-bit codes for upper-case A, C, G and T only; every other byte, including lower case and
// N, gives 4, which callers treat as an exception or as an unknown-base context.
unsigned code_of(char b) {
    switch (b) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

// What the decoders rebuild before the exception pass: A/C/G/T kept, every
// other byte coded as 'A'.
std::string clean(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (code_of(c) == 4) c = 'A';
    return out;
}

// Writes the plain length first, and then, only when there are bytes, the coded length and the
// rANS bytes; an empty stream is a single zero varint.
void put_rans(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    put_varint(out, bytes.size());
    if (bytes.empty()) return;
    auto coded = rans_encode_smallest(bytes);
    if (!coded.ok()) fail("rANS encode failed");
    put_varint(out, coded->size());
    out.insert(out.end(), coded->begin(), coded->end());
}

// Stored as the declared symbol count, the byte count, and then the range-coder bytes unchanged.
void put_range(std::vector<uint8_t>& out, const RangeField& f) {
    put_varint(out, f.count);
    put_varint(out, f.bytes.size());
    out.insert(out.end(), f.bytes.begin(), f.bytes.end());
}

// The three range-coded operation sub-streams with their models and the two
// run-length strings, coded as both codecs define them.
struct EditCoder {
    RangeEncoder ops_enc, sub_enc, ins_enc;
    // The operation model is chosen by ctx, which holds the kinds of the last three operations,
    // two bits each, so it ranges over 0..63.
    std::vector<EncModel> op_models = std::vector<EncModel>(64, EncModel(4));
    // Substitution models are indexed by the reference base under the cursor, which is 4 past the
    // reference end or on a non-ACGT byte.
    std::vector<EncModel> sub_models = std::vector<EncModel>(5, EncModel(5));
    // Insertion models are indexed by the code of the previous base, whether that base was
    // matched, substituted or inserted.
    std::vector<EncModel> ins_models = std::vector<EncModel>(5, EncModel(5));
    // ctx is not reset between scripts, so the first operation of a read is modelled by the last
    // operations of the one coded before it.
    unsigned ctx = 0;
    // These become the declared symbol counts of the three RangeFields in finish.
    uint64_t n_ops = 0, n_subs = 0, n_ins = 0;
    // Match lengths and indel lengths are plain varint bytes, which are rANS-coded later at
    // serialisation.
    std::vector<uint8_t> match_lengths, indel_lengths;

    // One read's (or one copy segment's) script against `ref`, which starts
    // at the reference cursor's position 0.
    void code_script(const std::vector<EncOp>& script, std::string_view ref, LrStats* stats) {
        // cursor counts reference bases consumed; Match, Sub and Del advance it, and Ins does not.
        uint64_t cursor = 0;
        // prev restarts at 4 (no base) for each script, so the first inserted base of a script
        // uses the fifth insertion model.
        unsigned prev = 4;
        for (const EncOp& op : script) {
            // The kind is coded before its payload, with the context built from the preceding
            // kinds.
            encode_symbol(ops_enc, op_models[ctx], op.kind);
            switch (op.kind) {
                case EncOp::Match:
                    put_varint(match_lengths, op.n);
                    if (op.n > 0) {
                        // After a match, prev is the last matched reference base, or 4 when that
                        // base lies beyond the reference.
                        const uint64_t last = cursor + op.n - 1;
                        prev = last < ref.size() ? code_of(ref[last]) : 4;
                    }
                    cursor += op.n;
                    if (stats) ++stats->matches;
                    break;
                case EncOp::Sub: {
                    const unsigned under = cursor < ref.size() ? code_of(ref[cursor]) : 4;
                    // at(0) throws if a Sub carries no base.
                    const unsigned s = code_of(op.bases.at(0));
                    encode_symbol(sub_enc, sub_models[under], s);
                    prev = s;
                    ++cursor;
                    ++n_subs;
                    if (stats) ++stats->subs;
                    break;
                }
                case EncOp::Ins:
                    // An insertion stores its length here and its bases in the insertion
                    // sub-stream, each base conditioned on the one before it.
                    put_varint(indel_lengths, op.bases.size());
                    for (char b : op.bases) {
                        const unsigned s = code_of(b);
                        encode_symbol(ins_enc, ins_models[std::min(prev, 4u)], s);
                        prev = s;
                        ++n_ins;
                    }
                    if (stats) ++stats->ins;
                    break;
                case EncOp::Del:
                    // Deletion lengths share the stream with insertion lengths; the operation kind
                    // tells which one is which.
                    put_varint(indel_lengths, op.n);
                    cursor += op.n;
                    if (stats) ++stats->dels;
                    break;
            }
            // Shifts in the new kind and keeps the last three; for example, ctx 27 (kinds 1, 2, 3)
            // followed by a Match becomes (11 << 2) | 0 = 44 (kinds 2, 3, 0).
            ctx = ((ctx & 15u) << 2) | op.kind;
            ++n_ops;
        }
    }

    // Flushes each encoder once, after every script has been coded.
    void finish(RangeField& ops, RangeField& subs, RangeField& ins) {
        ops = {n_ops, ops_enc.finish()};
        subs = {n_subs, sub_enc.finish()};
        ins = {n_ins, ins_enc.finish()};
    }
};

// Lengths, total and the exception list of the output `reads` (by id).
template <typename Fields>
void write_layout_and_exceptions(const std::vector<std::string>& reads, Fields& f, LrStats* stats) {
    // Exception positions index the concatenation of all reads, and each delta is taken from the
    // previous exception; reads "ACN" and "NG" give positions 2 and 3, stored as deltas 2 and 1
    // with bytes 'N','N'.
    f.n_reads = reads.size();
    f.total = 0;
    uint64_t last = 0;
    bool first = true;
    for (const std::string& r : reads) {
        put_varint(f.lengths, r.size());
        for (size_t k = 0; k < r.size(); ++k) {
            if (code_of(r[k]) != 4) continue;
            const uint64_t p = f.total + k;
            put_varint(f.exception_deltas, first ? p : p - last);
            f.exception_bytes.push_back(static_cast<uint8_t>(r[k]));
            last = p;
            first = false;
            if (stats) ++stats->exceptions;
        }
        f.total += r.size();
    }
}

void put_literal_codes(std::vector<uint8_t>& out, std::string_view bases) {
    // The & 3 turns the exception code 4 into 0, the code of 'A', which agrees with clean.
    for (char b : bases) out.push_back(static_cast<uint8_t>(code_of(b) & 3));
}

// Returns an empty view rather than throwing when start is past the end; start equal to the size
// also gives an empty view.
std::string_view tail(std::string_view s, uint64_t start) { return start <= s.size() ? s.substr(start) : ""; }

}  // namespace

// ---- Aligner ------------------------------------------------------------------

std::vector<EncOp> align_to_reference(std::string_view target, std::string_view ref, unsigned band) {
    const int64_t n = static_cast<int64_t>(target.size());
    const int64_t m = static_cast<int64_t>(ref.size());
    const int64_t w = band;
    // Row i covers columns [lo(i), hi(i)]; the lower bound stops at m so the
    // last column stays reachable when the reference runs out.
    auto lo = [&](int64_t i) { return std::min(std::max<int64_t>(0, i - w), m); };
    auto hi = [&](int64_t i) { return std::min(m, i + w); };
    const int64_t width = 2 * w + 1;
    // A quarter of the maximum, so adding 1 to an unreachable cost cannot overflow.
    constexpr int64_t kInf = INT64_MAX / 4;
    std::vector<uint8_t> trace(static_cast<size_t>((n + 1) * width));  // 0 diag, 1 ins (up), 2 del (left)
    std::vector<int64_t> prev(static_cast<size_t>(width), kInf), cur(static_cast<size_t>(width), kInf);

    // Row zero costs j: it deletes the first j reference bases, and it only exists within the
    // band.
    for (int64_t j = lo(0); j <= hi(0); ++j) {
        prev[j - lo(0)] = j;
        trace[j - lo(0)] = 2;
    }
    for (int64_t i = 1; i <= n; ++i) {
        const int64_t l = lo(i), h = hi(i), pl = lo(i - 1), ph = hi(i - 1);
        // Cells outside the previous row's band count as unreachable.
        auto at_prev = [&](int64_t j) { return (j >= pl && j <= ph) ? prev[j - pl] : kInf; };
        for (int64_t j = l; j <= h; ++j) {
            int64_t best = kInf;
            uint8_t how = 1;
            if (j > 0) {
                const int64_t d = at_prev(j - 1);
                if (d < kInf) {
                    // Diagonal step: a match costs 0 and a substitution costs 1. Ties go to the
                    // diagonal first, then up, then left, because the later checks need a strictly
                    // smaller cost.
                    best = d + (target[i - 1] != ref[j - 1] ? 1 : 0);
                    how = 0;
                }
            }
            const int64_t up = at_prev(j);
            if (up < kInf && up + 1 < best) {
                best = up + 1;
                how = 1;
            }
            // Left step: a deletion within the current row.
            if (j > l && cur[j - 1 - l] + 1 < best) {
                best = cur[j - 1 - l] + 1;
                how = 2;
            }
            cur[j - l] = best;
            trace[i * width + (j - l)] = how;
        }
        std::swap(prev, cur);
        std::fill(cur.begin(), cur.end(), kInf);
    }
    // Free end: the alignment may stop anywhere in the last row's band; it takes the lowest cost,
    // and on a tie the smallest column.
    int64_t bj = lo(n);
    for (int64_t j = lo(n); j <= hi(n); ++j)
        if (prev[j - lo(n)] < prev[bj - lo(n)]) bj = j;

    // Trace back, then merge runs.
    std::vector<EncOp> rev;
    int64_t i = n, j = bj;
    while (i > 0 || j > 0) {
        // Once the target is used up, only deletions lead back to column 0.
        const uint8_t how = i == 0 ? 2 : trace[i * width + (j - lo(i))];
        if (how == 0) {
            // Trace code 0 covers both Match and Sub; comparing the bases tells them apart.
            if (target[i - 1] == ref[j - 1])
                rev.push_back({EncOp::Match, 1, {}});
            else
                rev.push_back({EncOp::Sub, 0, std::string(1, target[i - 1])});
            --i;
            --j;
        } else if (how == 1) {
            rev.push_back({EncOp::Ins, 0, std::string(1, target[i - 1])});
            --i;
        } else {
            rev.push_back({EncOp::Del, 1, {}});
            --j;
        }
    }
    std::vector<EncOp> ops;
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
        if (!ops.empty() && ops.back().kind == it->kind && it->kind != EncOp::Sub) {
            ops.back().n += it->n;
            ops.back().bases += it->bases;
        } else {
            ops.push_back(*it);
        }
    }
    return ops;
}

// ---- Overlap codec ----------------------------------------------------------------

LroFields write_lro_fields(const LroSpec& spec, LrStats* stats) {
    LroFields f;
    f.mode = spec.mode;
    write_layout_and_exceptions(spec.reads, f, stats);
    // Only mode 1 stores the references; in mode 2 they only give the scripts their substitution
    // contexts.
    if (spec.mode == 1) {
        f.n_refs = spec.refs.size();
        for (const std::string& r : spec.refs) {
            put_varint(f.ref_lengths, r.size());
            f.ref_bases.insert(f.ref_bases.end(), r.begin(), r.end());
        }
    }
    // There is one group per reference plus one extra group at index refs.size(), which encode_lro
    // uses by default for literal reads.
    std::vector<uint64_t> group_sizes(spec.refs.size() + 1, 0);
    EditCoder e;
    int64_t group = -1;
    uint64_t running = 0;
    for (const LroRecord& rec : spec.records) {
        // Groups must not decrease from record to record, and no group may exceed refs.size().
        if (rec.group >= group_sizes.size() || static_cast<int64_t>(rec.group) < group) fail("bad record group");
        if (static_cast<int64_t>(rec.group) != group) {
            // The running start resets at each new group, so the first start in a group is coded
            // as an offset from 0.
            group = rec.group;
            running = 0;
        }
        ++group_sizes[rec.group];
        put_varint(f.read_ids, rec.id);
        // An id with no read gives an empty read, so a test can write ids that are out of range.
        const std::string read = rec.id < spec.reads.size() ? clean(spec.reads[rec.id]) : std::string();
        // A literal read stores kind 1 and its base codes only; it has no strand, start or script.
        if (rec.literal) {
            f.read_kinds.push_back(1);
            put_literal_codes(f.literal_codes, read);
            if (stats) ++stats->literal_reads;
            continue;
        }
        f.read_kinds.push_back(rec.kind);
        f.strands.push_back(rec.reverse ? 1 : 0);
        // Starts are stored as zigzagged differences; starts 100 and then 40 in one group give a
        // delta of -60, which is stored as 119.
        const int64_t delta = static_cast<int64_t>(rec.start - running);
        if (stats && delta < 0) ++stats->negative_starts;
        put_varint(f.starts, zigzag(delta));
        running = rec.start;
        // A group with no reference (the extra group) codes its script against an empty reference,
        // so every substitution context is 4.
        const std::string_view ref = rec.group < spec.refs.size() ? std::string_view(spec.refs[rec.group]) : "";
        e.code_script(rec.script, tail(ref, rec.start), stats);
        if (stats) {
            ++stats->aligned_reads;
            if (rec.reverse) ++stats->reverse_reads;
        }
    }
    // Group sizes are written only after every record has been counted.
    for (uint64_t s : group_sizes) put_varint(f.group_sizes, s);
    e.finish(f.ops, f.subs, f.ins);
    f.match_lengths = std::move(e.match_lengths);
    f.indel_lengths = std::move(e.indel_lengths);
    return f;
}

std::vector<uint8_t> serialize_lro(const LroFields& f) {
    // The field order below is the payload layout; it must match the decoder byte for byte.
    std::vector<uint8_t> out(f.magic.begin(), f.magic.end());
    out.push_back(f.mode);
    put_varint(out, f.n_reads);
    put_varint(out, f.total);
    put_rans(out, f.lengths);
    if (f.mode == 1) {
        put_varint(out, f.n_refs);
        put_rans(out, f.ref_lengths);
        put_rans(out, f.ref_bases);
    }
    for (const auto* s : {&f.group_sizes, &f.read_ids, &f.read_kinds, &f.strands, &f.starts}) put_rans(out, *s);
    put_range(out, f.ops);
    put_rans(out, f.match_lengths);
    put_range(out, f.subs);
    put_range(out, f.ins);
    for (const auto* s : {&f.indel_lengths, &f.literal_codes, &f.exception_deltas, &f.exception_bytes})
        put_rans(out, *s);
    return out;
}

std::vector<uint8_t> encode_lro(uint8_t mode, const std::vector<std::string>& reads,
                                const std::vector<std::string>& refs, const std::vector<LroPlacement>& placements,
                                LrStats* stats) {
    if (placements.size() != reads.size()) fail("one placement per read");
    LroSpec spec;
    spec.mode = mode;
    spec.reads = reads;
    spec.refs = refs;
    // The index of the extra group that follows the references.
    const uint32_t last = static_cast<uint32_t>(refs.size());
    for (uint64_t id = 0; id < reads.size(); ++id) {
        const LroPlacement& p = placements[id];
        LroRecord rec;
        rec.id = id;
        rec.literal = !p.aligned;
        if (p.aligned) {
            // start may equal the reference length, which leaves an empty tail to align against.
            if (p.ref >= refs.size() || p.start > refs[p.ref].size()) fail("bad placement");
            rec.group = p.ref;
            rec.start = p.start;
            rec.reverse = p.reverse;
            // On the reverse strand, the reverse complement of the cleaned read is aligned to the
            // forward reference.
            const std::string target = p.reverse ? revcomp(clean(reads[id])) : clean(reads[id]);
            rec.script = align_to_reference(target, tail(refs[p.ref], p.start));
        } else {
            rec.group = p.literal_group < 0 ? last : static_cast<uint32_t>(p.literal_group);
        }
        spec.records.push_back(std::move(rec));
    }
    // A stable sort keeps read order within each group, which is why starts may go backwards and
    // produce negative deltas.
    std::stable_sort(spec.records.begin(), spec.records.end(),
                     [](const LroRecord& a, const LroRecord& b) { return a.group < b.group; });
    return serialize_lro(write_lro_fields(spec, stats));
}

// ---- Tile codec ---------------------------------------------------------------

LrtFields write_lrt_fields(const LrtSpec& spec, LrStats* stats) {
    LrtFields f;
    // EditCoder is shared by all reads, so its operation context carries over from one read to the
    // next.
    write_layout_and_exceptions(spec.reads, f, stats);
    EditCoder e;
    for (size_t i = 0; i < spec.reads.size(); ++i) {
        const std::string read = clean(spec.reads[i]);
        uint64_t pos = 0;
        // Reads with no entry in segments get no segments at all.
        const std::vector<TileSegment> none;
        const auto& segs = i < spec.segments.size() ? spec.segments[i] : none;
        for (const TileSegment& s : segs) {
            // A back of 0 marks a literal run; any other value is the distance back to the source
            // read.
            put_varint(f.sources, s.back);
            if (s.back == 0) {
                put_varint(f.run_lengths, s.n);
                // A literal run stores the next n cleaned bases as codes; non-ACGT bytes come back
                // through the exception list.
                put_literal_codes(f.literal_codes, tail(read, pos).substr(0, s.n));
                if (stats) ++stats->literal_runs;
            } else {
                put_varint(f.spans, s.n);
                f.strands.push_back(s.reverse ? 1 : 0);
                put_varint(f.starts, s.start);
                // A back larger than i gives an empty source, so a test can encode a copy from a
                // read that does not exist.
                std::string source = s.back <= i ? clean(spec.reads[i - s.back]) : std::string();
                // The copy's start counts on the reverse complement of the source, not on the
                // forward bases.
                if (s.reverse) source = revcomp(source);
                e.code_script(s.script, tail(source, s.start), stats);
                if (stats) {
                    ++stats->copy_segments;
                    if (s.reverse) ++stats->reverse_reads;
                }
            }
            // pos moves past literal runs and copies alike, so it always points at the read's next
            // uncovered base.
            pos += s.n;
        }
    }
    e.finish(f.ops, f.subs, f.ins);
    f.match_lengths = std::move(e.match_lengths);
    f.indel_lengths = std::move(e.indel_lengths);
    return f;
}

std::vector<uint8_t> serialize_lrt(const LrtFields& f) {
    std::vector<uint8_t> out(f.magic.begin(), f.magic.end());
    out.push_back(f.version);
    put_varint(out, f.n_reads);
    put_varint(out, f.total);
    put_rans(out, f.lengths);
    for (const auto* s : {&f.sources, &f.spans, &f.strands, &f.starts, &f.run_lengths}) put_rans(out, *s);
    put_range(out, f.ops);
    put_rans(out, f.match_lengths);
    put_range(out, f.subs);
    put_range(out, f.ins);
    for (const auto* s : {&f.indel_lengths, &f.literal_codes, &f.exception_deltas, &f.exception_bytes})
        put_rans(out, *s);
    return out;
}

std::vector<uint8_t> encode_lrt(const std::vector<std::string>& reads,
                                const std::vector<std::vector<TileSegment>>& plans, LrStats* stats) {
    LrtSpec spec;
    spec.reads = reads;
    spec.segments.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        const std::string read = clean(reads[i]);
        // A read without a plan becomes one literal run of its full length; an empty read gets no
        // segments.
        if (i >= plans.size() || plans[i].empty()) {
            if (!read.empty()) spec.segments[i].push_back({0, read.size(), false, 0, {}});
            continue;
        }
        uint64_t pos = 0;
        for (TileSegment s : plans[i]) {
            // Only copies with an empty script and a nonzero length are aligned; literal runs and
            // scripts given by the test are kept as they are.
            if (s.back > 0 && s.script.empty() && s.n > 0) {
                if (s.back > i) fail("copy from a later read");
                std::string source = clean(reads[i - s.back]);
                if (s.reverse) source = revcomp(source);
                // Aligns the segment's n read bases to the source from start on; the copy may use
                // fewer source bases than n.
                s.script = align_to_reference(tail(read, pos).substr(0, s.n), tail(source, s.start));
            }
            pos += s.n;
            spec.segments[i].push_back(std::move(s));
        }
        // The lengths of the segments must add up to the read length.
        if (pos != read.size()) fail("plan does not cover the read");
    }
    return serialize_lrt(write_lrt_fields(spec, stats));
}

// ---- Test data helpers ----------------------------------------------------------

std::string revcomp(std::string_view s) {
    // Reverses the bases and complements A, C, G and T; every other byte keeps its value in the
    // reversed position.
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        switch (c) {
            case 'A': c = 'T'; break;
            case 'T': c = 'A'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            default: break;
        }
    }
    return out;
}

// For each input base it draws r from [0,1): below rate/3 the base is replaced with a different
// base, below 2·rate/3 a random base is inserted before it, below rate it is dropped, and
// otherwise it is kept. With rate 0.3 the cuts fall at 0.1, 0.2 and 0.3.
std::string mutate_bases(std::string_view s, double rate, std::mt19937_64& rng) {
    static constexpr char kBases[] = "ACGT";
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> base(0, 3);
    std::string out;
    // An eighth extra capacity leaves room for insertions.
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        const double r = u(rng);
        if (r < rate / 3) {
            char b;
            do b = kBases[base(rng)];
            while (b == c);
            out.push_back(b);
        } else if (r < 2 * rate / 3) {
            out.push_back(kBases[base(rng)]);
            out.push_back(c);
        } else if (r >= rate) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zelk::test
