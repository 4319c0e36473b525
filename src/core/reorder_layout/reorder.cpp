// The reorder layout: its sections, the parallel chunk decode, and the
// restoration of the output order.
//
// All sections are read first, sequentially. The sequence chunks are then
// decoded as one parallel map on the call's pool, and only after that the
// name/quality chunk pairs as a second map. Each map keeps the first failure
// recorded (a lock that is only tried; a stop flag makes tasks not yet
// started return) and collects results in chunk order. The decoded chunk
// lists are moved, in chunk order, into per-record vectors reserved exactly
// once, and only the totals are checked: the streams need not be cut into
// chunks at the same records.
//
// Output order: with flag 0x04 (input order kept) only the sequences move,
// through the rANS-coded permutation (four byte planes of u32 positions);
// names and qualities are stored in input order. Without it records leave in
// stored order, a flipped one with its sequence reverse-complemented and its
// quality reversed. The full road feeds each output record to an XXH3-64
// digest and the caller compares it with the stored one at the very end.
#include "core/reorder_layout/reorder.h"

#include <xxhash.h>

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "bytes/parallel.h"
#include "core/container/frame.h"
#include "core/pool/lifetime.h"
#include "dna/bases.h"
#include "fqzcomp/quality.h"
#include "rans/rans.h"
#include "reorder/reorder.h"

namespace zelk {

namespace {

constexpr uint64_t kListReserveCap = 1048576;

ArchiveResult<uint64_t> read_le(ByteReader& r, size_t n) {
    uint8_t b[8] = {0};
    auto rd = r.read_exact(b, n);
    if (!rd.ok()) return make_err(std::move(rd.error().error));
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
}

std::string label(const char* stem, uint64_t chunk) { return std::string(stem) + " " + std::to_string(chunk); }

// A parallel map over n items on `pool`; `f(i)` returns ArchiveResult<T>.
// The first failure recorded wins; tasks not yet started skip their item.
template <typename T, typename F>
ArchiveResult<std::vector<T>> chunk_map(CallArena& pool, size_t n, F&& f) {
    std::vector<std::optional<T>> slots(n);
    std::mutex lock;
    std::optional<ArchiveError> error;
    std::atomic<bool> stop{false};
    auto record = [&](ArchiveError e) {
        stop.store(true, std::memory_order_relaxed);
        if (lock.try_lock()) {
            if (!error) error.emplace(std::move(e));
            lock.unlock();
        }
    };
    ZELK_CHECK(pool.execute([&] {
        pool_parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                if (stop.load(std::memory_order_relaxed)) return;
                try {
                    auto res = f(i);
                    if (!res.ok()) {
                        record(std::move(res).error());
                        return;
                    }
                    slots[i].emplace(std::move(res).value());
                } catch (const std::bad_alloc&) {
                    record(ArchiveError::malformed("reorder chunk too large to allocate"));
                    return;
                }
            }
        });
    }));
    if (error) return make_err(std::move(*error));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

template <typename T>
ArchiveResult<std::vector<T>> alloc_exact(uint64_t n) {
    std::vector<T> v;
    if (n == 0) return v;
    if (n > v.max_size()) return make_err(ArchiveError::malformed("reorder read count too large to allocate"));
    try {
        v.reserve(static_cast<size_t>(n));
    } catch (const std::exception&) {
        return make_err(ArchiveError::malformed("reorder read count too large to allocate"));
    }
    return v;
}

template <typename V>
void append_moved(V& dst, V& src) {
    if (dst.empty() && dst.capacity() < src.size()) {
        dst = std::move(src);
    } else {
        dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
    }
    src = V{};
}

ArchiveResult<std::optional<NameTemplate>> parse_template(const std::vector<uint8_t>& section) {
    if (section.empty()) return std::optional<NameTemplate>{};
    auto t = parse_name_template(section);
    if (!t.ok()) return make_err(ArchiveError(t.error()));
    return std::optional<NameTemplate>(std::move(t).value());
}

ArchiveResult<std::optional<ReferenceContigs>> read_reference(ByteReader& r) {
    ZELK_TRY(section, read_framed_slice(r, "reorder global reference"));
    // Decoded on the process-wide pool.
    std::optional<ArchiveResult<ReferenceContigs>> ref;
    ZELK_CHECK(with_thread_arena([&] { ref.emplace(decode_reference_stream(section)); }));
    if (!ref->ok()) return make_err(std::move(*ref).error());
    return std::optional<ReferenceContigs>(std::move(*ref).value());
}

// Reverse complement in place (the rule of revcomp_into).
void revcomp_string(std::string& s) {
    std::span<uint8_t> b(reinterpret_cast<uint8_t*>(s.data()), s.size());
    revcomp_into(b, b);
}

// One chunk of each stream, its codec's error carried over.
ArchiveResult<std::vector<std::string>> decode_sequence_block(std::span<const uint8_t> block,
                                                              const ReferenceContigs* ref) {
    auto r = decode_reorder_reads(block, ref);
    if (!r.ok()) return make_err(ArchiveError(r.error()));
    return std::move(r).value();
}

ArchiveResult<std::vector<std::string>> decode_name_block(std::span<const uint8_t> block) {
    auto r = decode_names(block);
    if (!r.ok()) return make_err(ArchiveError(r.error()));
    return std::move(r).value();
}

ArchiveResult<DecodedQualities> decode_quality_block(std::span<const uint8_t> block) {
    auto r = decode_qualities(block, {});
    if (!r.ok()) return make_err(ArchiveError(r.error()));
    return std::move(r).value();
}

// What the quality chunks' heads declare, summed (saturating); nothing when
// one does not parse, since decoding that chunk reports why.
template <typename Block>
std::optional<QualityDeclared> declared_qualities(size_t n, Block&& block) {
    QualityDeclared sum;
    for (size_t i = 0; i < n; ++i) {
        const std::optional<QualityDeclared> d = quality_declared(block(i));
        if (!d) return std::nullopt;
        if (__builtin_add_overflow(sum.read_count, d->read_count, &sum.read_count)) sum.read_count = UINT64_MAX;
        if (__builtin_add_overflow(sum.total, d->total, &sum.total)) sum.total = UINT64_MAX;
    }
    return sum;
}

// The reads and bases of the decoded sequence chunks.
struct SequenceTotals {
    uint64_t reads = 0;
    uint64_t bases = 0;
};

SequenceTotals sequence_totals(const std::vector<std::vector<std::string>>& chunks) {
    SequenceTotals t;
    for (const auto& chunk : chunks) {
        t.reads += chunk.size();
        for (const std::string& s : chunk) t.bases += s.size();
    }
    return t;
}

// Whether quality chunks that declare `d` are left undecoded: they declare
// more than the archive backs, i.e. more reads than `reads`, or more
// qualities than `bases` when the bases are known. Each may declare 2^34
// bytes, or 2^28 read lengths, from a few header bytes. Chunks that declare
// less are decoded and fail the count check or a record's length check.
bool quality_over_declared(const std::optional<QualityDeclared>& d, uint64_t reads,
                           std::optional<uint64_t> bases) {
    return d && (d->read_count > reads || (bases && d->total > *bases));
}

const char* const kLengthDisagreement = "reordered stream length disagreement";
const char* const kSequenceLengthMismatch = "reordered sequence length mismatch";

// The sequence chunks as one parallel map on `pool`; `ref` is the global
// reference, null when none is stored.
ArchiveResult<std::vector<std::vector<std::string>>> decode_sequence_chunks(
    CallArena& pool, const std::vector<std::vector<uint8_t>>& blocks, const ReferenceContigs* ref) {
    return chunk_map<std::vector<std::string>>(pool, blocks.size(),
                                               [&](size_t i) { return decode_sequence_block(blocks[i], ref); });
}

}  // namespace

ArchiveResult<std::vector<std::string>> alloc_read_slots(uint64_t n) { return alloc_exact<std::string>(n); }
ArchiveResult<std::vector<uint32_t>> alloc_read_lengths(uint64_t n) { return alloc_exact<uint32_t>(n); }

ArchiveResult<ReorderChunk> decode_reorder_chunk(std::span<const uint8_t> name_block,
                                                 std::span<const uint8_t> quality_block, bool skip_names,
                                                 bool skip_quality) {
    ReorderChunk c;
    if (!skip_names) {
        ZELK_TRY(n, decode_name_block(name_block));
        c.names = std::move(n);
    }
    if (skip_quality) return c;
    ZELK_TRY(q, decode_quality_block(quality_block));
    c.quality_lengths = std::move(q.lengths);
    c.quality_bytes = std::move(q.qualities);
    return c;
}

ArchiveResult<ReorderStreams> read_reorder_streams(ByteReader& input, CallArena& pool,
                                                   bool has_global_reference) {
    ReorderStreams st;
    ZELK_TRY(read_count, read_le(input, 8));
    st.read_count = read_count;
    ZELK_TRY(flips, read_framed_slice(input, "reorder flip bitmap"));
    st.flip_bitmap = std::move(flips);
    ZELK_TRY(perm, read_framed_slice(input, "reorder permutation"));
    st.permutation = std::move(perm);
    ZELK_TRY(tmpl_bytes, read_framed_slice(input, "reorder name template"));
    ZELK_TRY(tmpl, parse_template(tmpl_bytes));
    st.name_template = std::move(tmpl);
    std::optional<ReferenceContigs> ref;
    if (has_global_reference) {
        ZELK_TRY(r, read_reference(input));
        ref = std::move(r);
    }
    ZELK_TRY(chunk_count, read_le(input, 4));
    st.chunk_count = chunk_count;

    std::vector<std::vector<uint8_t>> seq_blocks;
    seq_blocks.reserve(std::min<uint64_t>(chunk_count, kListReserveCap));
    for (uint64_t i = 0; i < chunk_count; ++i) {
        ZELK_TRY(b, read_framed_slice(input, label("reorder sequence block", i)));
        seq_blocks.push_back(std::move(b));
    }
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;
    pairs.reserve(std::min<uint64_t>(chunk_count, kListReserveCap));
    for (uint64_t i = 0; i < chunk_count; ++i) {
        ZELK_TRY(n, read_framed_slice(input, label("reorder name block", i)));
        ZELK_TRY(q, read_framed_slice(input, label("reorder quality block", i)));
        pairs.emplace_back(std::move(n), std::move(q));
    }
    ZELK_TRY(digest, read_framed_slice(input, "reorder output digest"));
    if (digest.size() != 8) return make_err(ArchiveError::malformed("reorder output digest length"));
    for (size_t i = 0; i < 8; ++i) st.output_digest |= static_cast<uint64_t>(digest[i]) << (8 * i);

    auto seqs = decode_sequence_chunks(pool, seq_blocks, ref ? &*ref : nullptr);
    seq_blocks = {};
    ref.reset();  // serves the sequence chunks only
    if (!seqs.ok()) return make_err(std::move(seqs).error());

    const bool skip_names = st.name_template.has_value();
    // Quality chunks that declare more than the decoded sequences back are
    // not decoded; the read then fails where that would have been found after
    // decoding them (the reservations and count checks still run).
    const auto declared =
        declared_qualities(pairs.size(), [&](size_t i) { return std::span<const uint8_t>(pairs[i].second); });
    const SequenceTotals decoded = sequence_totals(*seqs);
    const bool skip_qualities =
        quality_over_declared(declared, std::min(read_count, decoded.reads), decoded.bases);
    ZELK_TRY(chunks, chunk_map<ReorderChunk>(pool, pairs.size(), [&](size_t i) {
                 return decode_reorder_chunk(pairs[i].first, pairs[i].second, skip_names, skip_qualities);
             }));
    pairs = {};

    ZELK_TRY(sequences, alloc_read_slots(read_count));
    ZELK_TRY(names, alloc_read_slots(skip_names ? 0 : read_count));
    ZELK_TRY(qlens, alloc_read_lengths(read_count));
    st.sequences = std::move(sequences);
    st.names = std::move(names);
    st.quality_lengths = std::move(qlens);
    for (auto& chunk : *seqs) append_moved(st.sequences, chunk);
    for (ReorderChunk& c : chunks) {
        append_moved(st.names, c.names);
        append_moved(st.quality_lengths, c.quality_lengths);
        append_moved(st.quality_bytes, c.quality_bytes);
    }
    const uint64_t names_expected = skip_names ? 0 : read_count;
    // Undecoded chunks would have given the lengths their heads declare.
    const uint64_t quality_count = skip_qualities ? declared->read_count : st.quality_lengths.size();
    if (st.names.size() != names_expected || st.sequences.size() != read_count || quality_count != read_count)
        return make_err(ArchiveError::malformed(kLengthDisagreement));
    // Every count agrees, so the chunks were left for their total: some
    // record's two lengths differ.
    st.quality_total_disagrees = skip_qualities;
    return st;
}

ArchiveResult<std::vector<std::string>> apply_permutation(std::vector<std::string> sequences,
                                                          std::span<const uint8_t> flip_bitmap,
                                                          std::span<const uint8_t> permutation, uint64_t read_count) {
    uint64_t bound = 0;
    if (__builtin_mul_overflow(read_count, uint64_t{4}, &bound)) bound = UINT64_MAX;
    auto planes = rans_decode(permutation, bound);
    if (!planes.ok()) return make_err(ArchiveError::malformed("bad permutation"));
    if (read_count > UINT64_MAX / 4 || planes->size() != read_count * 4)
        return make_err(ArchiveError::malformed("permutation length mismatch"));
    const uint8_t* p = planes->data();
    const size_t n = static_cast<size_t>(read_count);
    std::vector<std::string> out(n);
    for (size_t i = 0; i < sequences.size(); ++i) {
        if (flip_bit(flip_bitmap, i)) revcomp_string(sequences[i]);
        if (i >= n) return make_err(ArchiveError::malformed("permutation out of range"));
        const uint32_t pos = static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[n + i]) << 8 |
                             static_cast<uint32_t>(p[2 * n + i]) << 16 | static_cast<uint32_t>(p[3 * n + i]) << 24;
        if (pos >= read_count) return make_err(ArchiveError::malformed("permutation out of range"));
        out[pos] = std::move(sequences[i]);
    }
    return out;
}

OutputDigest::OutputDigest() : state_(XXH3_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

OutputDigest::~OutputDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void OutputDigest::update(std::string_view name, std::string_view sequence, std::string_view quality) {
    auto* s = static_cast<XXH3_state_t*>(state_);
    uint8_t len[4];
    auto put = [&](std::string_view field) {
        const uint32_t n = static_cast<uint32_t>(field.size());
        for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
        XXH3_64bits_update(s, len, 4);
        XXH3_64bits_update(s, field.data(), field.size());
    };
    put(name);
    put(sequence);
    XXH3_64bits_update(s, quality.data(), quality.size());
    ++count_;
}

uint64_t OutputDigest::finish() {
    auto* s = static_cast<XXH3_state_t*>(state_);
    uint8_t c[8];
    for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(count_ >> (8 * i));
    XXH3_64bits_update(s, c, 8);
    return XXH3_64bits_digest(s);
}

namespace {

// The i-th quality's bounds: "quality underrun" when they pass the bytes.
ArchiveResult<std::string_view> quality_at(const ReorderStreams& st, size_t i, uint64_t& offset) {
    const uint64_t q = st.quality_lengths[i];
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, q, &end) || end > st.quality_bytes.size())
        return make_err(ArchiveError::malformed("quality underrun"));
    std::string_view v(reinterpret_cast<const char*>(st.quality_bytes.data()) + offset, q);
    offset = end;
    return v;
}

}  // namespace

ArchiveResult<uint64_t> emit_reorder_records(ReorderStreams& st, bool keep_order, const ReorderConsumer& consumer) {
    std::vector<std::string> sequences;
    if (keep_order) {
        ZELK_TRY(s, apply_permutation(std::move(st.sequences), st.flip_bitmap, st.permutation, st.read_count));
        sequences = std::move(s);
    } else {
        sequences = std::move(st.sequences);
    }
    st.sequences = {};
    // The qualities (not decoded) hold another total than the bases: some
    // record's two lengths differ.
    if (st.quality_total_disagrees) return make_err(ArchiveError::malformed(kSequenceLengthMismatch));
    // Every list was checked to hold read_count entries (apply_permutation's
    // output too); the bound below keeps a hand-built ReorderStreams safe.
    const size_t n = std::min({sequences.size(), st.quality_lengths.size(),
                               st.name_template ? sequences.size() : st.names.size()});
    if (n != st.read_count) return make_err(ArchiveError::malformed("reordered stream length disagreement"));
    OutputDigest digest;
    uint64_t offset = 0;
    std::string quality;
    std::string name;
    for (size_t i = 0; i < n; ++i) {
        std::string& seq = sequences[i];
        ZELK_TRY(qv, quality_at(st, i, offset));
        if (seq.size() != qv.size()) return make_err(ArchiveError::malformed("reordered sequence length mismatch"));
        std::string_view q = qv;
        if (!keep_order && flip_bit(st.flip_bitmap, i)) {
            revcomp_string(seq);
            quality.assign(qv.rbegin(), qv.rend());
            q = quality;
        }
        std::string_view nm;
        if (st.name_template) {
            // With the input order kept no names are stored beside a
            // template; the template names record i of the output then too.
            name = render_template_name(*st.name_template, i);
            nm = name;
        } else {
            nm = st.names[i];
        }
        digest.update(nm, seq, q);
        ZELK_CHECK(consumer(nm, seq, q));
        seq = std::string{};  // records are not kept once handed on
    }
    return digest.finish();
}

namespace {

// Sections needed by a selection, read or skipped in file order.
ArchiveResult<std::vector<uint8_t>> read_or_skip(ByteReader& r, bool read, std::string_view lbl) {
    if (read) return read_framed_slice(r, lbl);
    ZELK_CHECK(skip_framed_slice(r));
    return std::vector<uint8_t>{};
}

}  // namespace

ArchiveResult<uint64_t> decode_reorder_select(ByteReader& input, CallArena& pool, bool keep_order,
                                              bool has_global_reference, StreamSelect sel, RecordSink& sink) {
    ZELK_TRY(read_count, read_le(input, 8));
    const bool want_flips = sel.sequence || (sel.quality && !keep_order);
    ZELK_TRY(flips, read_or_skip(input, want_flips, "reorder flip bitmap"));
    ZELK_TRY(perm, read_or_skip(input, sel.sequence && keep_order, "reorder permutation"));
    ZELK_TRY(tmpl_bytes, read_framed_slice(input, "reorder name template"));
    ZELK_TRY(tmpl, parse_template(tmpl_bytes));
    std::optional<ReferenceContigs> ref;
    if (has_global_reference) {
        if (sel.sequence) {
            ZELK_TRY(rf, read_reference(input));
            ref = std::move(rf);
        } else {
            ZELK_CHECK(skip_framed_slice(input));
        }
    }
    ZELK_TRY(chunk_count, read_le(input, 4));
    const bool want_names = sel.names && !tmpl;
    std::vector<std::vector<uint8_t>> seq_blocks, name_blocks, qual_blocks;
    const uint64_t cap = std::min<uint64_t>(chunk_count, kListReserveCap);
    if (sel.sequence) seq_blocks.reserve(cap);
    if (want_names) name_blocks.reserve(cap);
    if (sel.quality) qual_blocks.reserve(cap);
    for (uint64_t i = 0; i < chunk_count; ++i) {
        ZELK_TRY(b, read_or_skip(input, sel.sequence, label("reorder sequence block", i)));
        if (sel.sequence) seq_blocks.push_back(std::move(b));
    }
    for (uint64_t i = 0; i < chunk_count; ++i) {
        ZELK_TRY(n, read_or_skip(input, want_names, label("reorder name block", i)));
        if (want_names) name_blocks.push_back(std::move(n));
        ZELK_TRY(q, read_or_skip(input, sel.quality, label("reorder quality block", i)));
        if (sel.quality) qual_blocks.push_back(std::move(q));
    }
    ZELK_CHECK(read_framed_slice(input, "reorder output digest"));  // payload unused, length unchecked

    const auto disagreement = [] { return make_err(ArchiveError::malformed("reordered stream length disagreement")); };
    ReorderStreams st;
    st.read_count = read_count;
    if (sel.sequence) {
        auto seqs = decode_sequence_chunks(pool, seq_blocks, ref ? &*ref : nullptr);
        seq_blocks = {};
        ref.reset();
        if (!seqs.ok()) return make_err(std::move(seqs).error());
        ZELK_TRY(all, alloc_read_slots(read_count));
        st.sequences = std::move(all);
        for (auto& c : *seqs) append_moved(st.sequences, c);
        if (st.sequences.size() != read_count) return disagreement();
    }
    if (want_names) {
        auto names = chunk_map<std::vector<std::string>>(pool, name_blocks.size(),
                                                         [&](size_t i) { return decode_name_block(name_blocks[i]); });
        name_blocks = {};
        if (!names.ok()) return make_err(std::move(names).error());
        ZELK_TRY(all, alloc_read_slots(read_count));
        st.names = std::move(all);
        for (auto& c : *names) append_moved(st.names, c);
        if (st.names.size() != read_count) return disagreement();
    }
    // Quality chunks that declare more than the archive backs are refused
    // before decoding as on the full road: more reads than read_count, or
    // (with the sequences) more qualities than their bases. The reservation
    // and the count check still come first.
    bool quality_total_disagrees = false;
    if (sel.quality) {
        const auto declared = declared_qualities(qual_blocks.size(), [&](size_t i) {
            return std::span<const uint8_t>(qual_blocks[i]);
        });
        std::optional<uint64_t> bases;
        if (sel.sequence) {
            bases = 0;
            for (const std::string& s : st.sequences) *bases += s.size();
        }
        if (quality_over_declared(declared, read_count, bases)) {
            qual_blocks = {};
            ZELK_CHECK(alloc_read_lengths(read_count));
            if (declared->read_count != read_count) return disagreement();
            quality_total_disagrees = true;
        }
    }
    if (sel.quality && !quality_total_disagrees) {
        auto quals = chunk_map<DecodedQualities>(pool, qual_blocks.size(),
                                                 [&](size_t i) { return decode_quality_block(qual_blocks[i]); });
        qual_blocks = {};
        if (!quals.ok()) return make_err(std::move(quals).error());
        ZELK_TRY(all, alloc_read_lengths(read_count));
        st.quality_lengths = std::move(all);
        for (DecodedQualities& q : *quals) {
            append_moved(st.quality_lengths, q.lengths);
            append_moved(st.quality_bytes, q.qualities);
        }
        if (st.quality_lengths.size() != read_count) return disagreement();
    }

    if (sel.sequence && keep_order) {
        ZELK_TRY(s, apply_permutation(std::move(st.sequences), flips, perm, read_count));
        st.sequences = std::move(s);
    }
    if (quality_total_disagrees) return make_err(ArchiveError::malformed(kSequenceLengthMismatch));
    uint64_t offset = 0;
    for (uint64_t i = 0; i < read_count; ++i) {
        FastqRecord rec;
        if (sel.quality) {
            ZELK_TRY(q, quality_at(st, i, offset));
            if (!keep_order && flip_bit(flips, i)) {
                rec.quality.assign(q.rbegin(), q.rend());
            } else {
                rec.quality.assign(q);
            }
        }
        if (sel.sequence) {
            rec.sequence = std::move(st.sequences[i]);
            if (!keep_order && flip_bit(flips, i)) revcomp_string(rec.sequence);
            if (sel.quality && rec.sequence.size() != rec.quality.size())
                return make_err(ArchiveError::malformed("reordered sequence length mismatch"));
        }
        if (sel.names) {
            if (tmpl) {
                if (!keep_order) rec.name = render_template_name(*tmpl, i);
            } else {
                rec.name = std::move(st.names[i]);
            }
        }
        auto sent = sink.consume(std::move(rec));
        if (!sent.ok()) return make_err(ArchiveError(std::move(sent).error()));
    }
    return read_count;
}

namespace {

// FASTA records of the selected-streams road into the output buffer.
class FastaSink final : public RecordSink {
public:
    explicit FastaSink(BufferedOutput& buf) : buf_(buf) {}
    Result<Unit, IoError> consume(FastqRecord r) override {
        text_.clear();
        write_fasta_text(text_, r.name, r.sequence);
        auto w = buf_.write(text_.data(), text_.size());
        if (!w.ok()) {
            const IoError* io = w.error().io();
            return make_err(io ? *io : IoError::other(w.error().to_string()));
        }
        return Unit{};
    }

private:
    BufferedOutput& buf_;
    std::string text_;
};

}  // namespace

ArchiveResult<uint64_t> decode_reorder_layout(ByteReader& input, CallArena& pool, const ArchiveHeader& header,
                                              const ReorderOutput& out) {
    const bool keep_order = header.has_flag(FLAG_KEEP_ORDER);
    const bool has_ref = header.has_global_reference();
    const bool full_road = out.text ? !out.fasta : out.select == StreamSelect::all();
    if (!full_road) {
        if (out.text) {
            FastaSink sink(*out.text);
            return decode_reorder_select(input, pool, keep_order, has_ref, StreamSelect::fasta(), sink);
        }
        return decode_reorder_select(input, pool, keep_order, has_ref, out.select, *out.sink);
    }

    ZELK_TRY(streams, read_reorder_streams(input, pool, has_ref));
    const uint64_t stored = streams.output_digest;
    const uint64_t records = streams.read_count;
    uint64_t digest = 0;
    if (out.text) {
        std::string text;
        ZELK_TRY(d, emit_reorder_records(streams, keep_order,
                                         [&](std::string_view n, std::string_view s,
                                             std::string_view q) -> ArchiveResult<Unit> {
                                             text.clear();
                                             write_fastq_record(text, n, s, q);
                                             return out.text->write(text.data(), text.size());
                                         }));
        // Every record reaches the output before a digest mismatch is told.
        ZELK_CHECK(out.text->drain());
        ZELK_CHECK(out.text->target().flush());
        digest = d;
    } else {
        ZELK_TRY(d, emit_reorder_records(streams, keep_order,
                                         [&](std::string_view n, std::string_view s,
                                             std::string_view q) -> ArchiveResult<Unit> {
                                             auto r = out.sink->consume(
                                                 FastqRecord{std::string(n), std::string(s), std::string(q)});
                                             if (!r.ok()) return make_err(ArchiveError(std::move(r).error()));
                                             return Unit{};
                                         }));
        digest = d;
    }
    if (digest != stored) return make_err(ArchiveError::crc_mismatch("reorder output digest"));
    return records;
}

}  // namespace zelk
