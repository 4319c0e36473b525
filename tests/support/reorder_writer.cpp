// Test-only reorder-layout writer; see reorder_writer.h.
#include "support/reorder_writer.h"

#include <xxhash.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "rans/rans.h"
#include "support/archive_builder.h"
#include "support/quality_encoders.h"
#include "support/seq_encoders.h"
#include "tokenizer/names.h"

namespace zelk::test {

// Writes v seven bits at a time, low bits first, with the top bit of each byte set while more
// bytes follow. For example 300 becomes 0xAC 0x02, and values below 0x80 take a single byte.
void put_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Zigzag maps signed to unsigned so small magnitudes stay short: 0→0, -1→1, 1→2, -3→5. Negating v
// + 1 rather than v keeps the most negative int64 from overflowing.
void put_zigzag(Bytes& out, int64_t v) {
    put_varint(out, v < 0 ? ((static_cast<uint64_t>(-(v + 1))) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}

namespace {

// Order-0 rANS of a whole buffer; a failed encode throws instead of returning a partial stream.
Bytes rans0(const Bytes& b) {
    auto r = rans_encode(b.data(), b.size(), RansOrder::Order0);
    if (!r.ok()) throw std::runtime_error("rans_encode failed");
    return std::move(r).value();
}

// Reverses first, then complements each byte; case is kept (a↔t, c↔g), and any other byte such as
// N is moved but left unchanged.
std::string revcomp(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        switch (c) {
            case 'A': c = 'T'; break;
            case 'T': c = 'A'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            case 'a': c = 't'; break;
            case 't': c = 'a'; break;
            case 'c': c = 'g'; break;
            case 'g': c = 'c'; break;
            default: break;
        }
    }
    return out;
}

// The consensus model, from its description: counts of A, C, G, T (either
// case) and a consensus byte; a tie goes to the lower base.
struct Column {
    // Counts index A, C, G, T as 0..3. cons is the column's current consensus byte, seeded from
    // the first read byte placed there.
    uint32_t n[4] = {0, 0, 0, 0};
    char cons = 0;
};

// Returns -1 for every byte outside ACGT/acgt, which callers treat as "do not count".
int base_of(char c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
    }
    return -1;
}

// Non-ACGT bytes change neither counts nor consensus. Only the new base's count grew, so comparing
// it against the current consensus is enough. A cons byte other than C, G or T is compared as A.
// Example: counts A=2, C=1, cons 'A'; adding C gives C=2, a tie, and min picks A, so cons stays
// 'A'.
void count_base(Column& col, char c) {
    const int b = base_of(c);
    if (b < 0) return;
    col.n[b]++;
    int cur = col.cons == 'T' ? 3 : col.cons == 'G' ? 2 : col.cons == 'C' ? 1 : 0;
    int pick = cur;
    if (col.n[b] > col.n[cur]) pick = b;
    else if (col.n[b] == col.n[cur]) pick = std::min(b, cur);
    col.cons = "ACGT"[pick];
}

std::vector<Column> columns_of(const std::string& s) {
    // One column per read byte. A byte such as N stays as that column's consensus with all counts
    // zero until an ACGT base arrives.
    std::vector<Column> v(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        v[i].cons = s[i];
        count_base(v[i], s[i]);
    }
    return v;
}

// Finds an offset near `around` where the read fits the template: at least
// 20 template bytes under it (or the whole read) and at most 8 mismatches.
template <typename At>
std::optional<uint64_t> find_fit(const std::string& r, uint64_t tlen, int64_t around, At at) {
    // Only offsets within 200 of the expected position are tried, clamped to [0, tlen].
    const int64_t window = 200;
    int64_t lo = std::max<int64_t>(0, around - window);
    int64_t hi = std::min<int64_t>(static_cast<int64_t>(tlen), around + window);
    // Scans upward and returns the first offset that fits, not the one with fewest mismatches.
    for (int64_t o = lo; o <= hi; ++o) {
        // copy is the part of the read lying over the template; bytes past the template's end
        // become tail. An offset equal to tlen gives copy 0 and is skipped, as is any read that is
        // empty.
        const uint64_t copy = std::min<uint64_t>(tlen - o, r.size());
        if (copy < std::min<uint64_t>(20, r.size()) || copy == 0) continue;
        int bad = 0;
        // Stops counting once more than 8 mismatches are seen, since the offset is already
        // rejected.
        for (uint64_t k = 0; k < copy && bad <= 8; ++k) bad += at(o + k) != r[k];
        if (bad <= 8) return static_cast<uint64_t>(o);
    }
    return std::nullopt;
}

// Lengths, substitutions and tail of one aligned read; returns bytes copied.
template <typename At>
uint64_t emit_aligned(RawReadBlock& b, const std::string& r, uint64_t tlen, uint64_t o, At at, bool tail_cm,
                      PlanStats* st) {
    // copy uses the same rule as find_fit, so o + copy never passes tlen.
    const uint64_t copy = std::min<uint64_t>(tlen - o, r.size());
    put_varint(b.lengths, r.size());
    std::vector<uint64_t> subs;
    // Substitutions are recorded only inside the copied span; the tail is stored whole.
    for (uint64_t k = 0; k < copy; ++k)
        if (at(o + k) != r[k]) subs.push_back(k);
    put_varint(b.sub_counts, subs.size());
    // Positions are written as gaps from the previous substitution, the first from 0. Example:
    // mismatches at 3, 10, 11 give 3, 7, 1. The stored byte is the read's own byte.
    uint64_t prev = 0;
    for (uint64_t p : subs) {
        put_varint(b.sub_positions, p - prev);
        b.sub_bytes.push_back(static_cast<uint8_t>(r[p]));
        prev = p;
    }
    std::string tail = r.substr(copy);
    // With tail_cm each non-empty tail is kept as its own read for the nucleotide CM; otherwise
    // all tails are concatenated into one raw byte section.
    if (tail_cm) {
        if (!tail.empty()) b.tail_reads.push_back(tail);
    } else {
        b.tail.insert(b.tail.end(), tail.begin(), tail.end());
    }
    if (st) {
        st->aligned++;
        st->substitutions += subs.size();
        st->tail_bytes += tail.size();
        st->copied_bytes += copy;
    }
    return copy;
}

// Adds the copied bases to the existing columns, then appends a fresh column per tail byte, so the
// profile grows whenever a read runs past its end.
void absorb(std::vector<Column>& prof, uint64_t o, const std::string& r, uint64_t copy) {
    for (uint64_t k = 0; k < copy; ++k) count_base(prof[o + k], r[k]);
    for (uint64_t k = copy; k < r.size(); ++k) {
        Column c;
        c.cons = r[k];
        count_base(c, r[k]);
        prof.push_back(c);
    }
}

}  // namespace

std::vector<Bytes> coded_sections(const RawReadBlock& b) {
    std::vector<Bytes> s;
    // Section order is fixed and must match the reader's. Version 2 has no selectors section;
    // version 4 stores the tail as raw rANS bytes and has no novel section, while the others code
    // tail reads and novel reads with the nucleotide CM.
    s.push_back(rans0(b.ops));
    if (b.version != 2) s.push_back(rans0(b.selectors));
    s.push_back(rans0(b.offsets));
    s.push_back(rans0(b.lengths));
    s.push_back(rans0(b.sub_counts));
    s.push_back(rans0(b.sub_bytes));
    s.push_back(rans0(b.sub_positions));
    if (b.version == 4) {
        s.push_back(rans0(b.tail));
    } else {
        s.push_back(encode_nucleotide_cm(b.tail_reads));
        s.push_back(encode_nucleotide_cm(b.novel));
    }
    return s;
}

Bytes frame_read_block(uint8_t version, uint64_t read_count, const std::vector<Bytes>& sections) {
    // Layout: version byte, varint read count, then each section prefixed by its varint length.
    Bytes out{version};
    put_varint(out, read_count);
    for (const Bytes& s : sections) {
        put_varint(out, s.size());
        append(out, s);
    }
    return out;
}

Bytes encode_raw_read_block(const RawReadBlock& b) { return frame_read_block(b.version, b.read_count, coded_sections(b)); }

// Op 0 repeats the previous read, op 1 aligns against the single running profile, op 2 stores a
// novel read and replaces the profile with one built from it. Offsets are zigzag gaps from the
// last fit: running 100 and a fit at 130 write zigzag(30) = 60.
RawReadBlock plan_clustered(const std::vector<std::string>& reads, PlanStats* st) {
    RawReadBlock b;
    b.version = 2;
    b.read_count = reads.size();
    std::vector<Column> prof;
    int64_t running = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const std::string& r = reads[i];
        // Duplicates leave running and the profile untouched.
        if (i > 0 && r == reads[i - 1]) {
            b.ops.push_back(0);
            if (st) st->matches++;
            continue;
        }
        auto at = [&](uint64_t p) { return prof[p].cons; };
        // No profile exists before the first novel read, so the first distinct read is always op
        // 2.
        auto fit = prof.empty() ? std::nullopt : find_fit(r, prof.size(), running, at);
        if (fit) {
            b.ops.push_back(1);
            put_zigzag(b.offsets, static_cast<int64_t>(*fit) - running);
            running = static_cast<int64_t>(*fit);
            const uint64_t copy = emit_aligned(b, r, prof.size(), *fit, at, true, st);
            absorb(prof, *fit, r, copy);
        } else {
            b.ops.push_back(2);
            b.novel.push_back(r);
            prof = columns_of(r);
            // A new profile starts at offset 0, so the next offset gap is measured from there.
            running = 0;
            if (st) st->novel++;
        }
    }
    return b;
}

// Like plan_clustered, but novel reads add contigs instead of replacing one, and a read may align
// to any of the four newest contigs.
RawReadBlock plan_rescue(const std::vector<std::string>& reads, PlanStats* st) {
    RawReadBlock b;
    b.version = 3;
    b.read_count = reads.size();
    struct Contig {
        std::vector<Column> prof;
        uint64_t last = 0;
    };
    std::vector<Contig> contigs;
    for (size_t i = 0; i < reads.size(); ++i) {
        const std::string& r = reads[i];
        if (i > 0 && r == reads[i - 1]) {
            b.ops.push_back(0);
            if (st) st->matches++;
            continue;
        }
        bool placed = false;
        // Tries newest first; the selector k written is the distance back from the newest contig
        // (0 = newest), so recently built contigs get small selectors.
        for (size_t k = 0; k < std::min<size_t>(4, contigs.size()) && !placed; ++k) {
            Contig& c = contigs[contigs.size() - 1 - k];
            auto at = [&](uint64_t p) { return c.prof[p].cons; };
            auto fit = find_fit(r, c.prof.size(), static_cast<int64_t>(c.last), at);
            if (!fit) continue;
            b.ops.push_back(1);
            put_varint(b.selectors, k);
            // Each contig remembers its own last fit, and the offset gap is measured from that
            // contig's value.
            put_zigzag(b.offsets, static_cast<int64_t>(*fit) - static_cast<int64_t>(c.last));
            const uint64_t copy = emit_aligned(b, r, c.prof.size(), *fit, at, true, st);
            absorb(c.prof, *fit, r, copy);
            c.last = *fit;
            placed = true;
        }
        if (!placed) {
            b.ops.push_back(2);
            b.novel.push_back(r);
            contigs.push_back({columns_of(r), 0});
            if (st) st->novel++;
        }
    }
    return b;
}

RawReadBlock plan_global(const std::vector<std::string>& reads, const std::vector<std::string>& contigs,
                         PlanStats* st) {
    RawReadBlock b;
    b.version = 4;
    b.read_count = reads.size();
    // Every 16-mer of every contig is indexed; emplace leaves an existing key alone, so a repeated
    // 16-mer keeps its first contig and position.
    constexpr size_t K = 16;
    std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> index;
    for (uint64_t c = 0; c < contigs.size(); ++c)
        for (uint64_t p = 0; p + K <= contigs[c].size(); ++p) index.emplace(contigs[c].substr(p, K), std::make_pair(c, p));
    uint64_t running = 0;
    std::unordered_map<uint64_t, uint64_t> last;
    for (size_t i = 0; i < reads.size(); ++i) {
        const std::string& r = reads[i];
        if (i > 0 && r == reads[i - 1]) {
            b.ops.push_back(0);
            if (st) st->matches++;
            continue;
        }
        // A read shorter than 16 bytes, or whose first 16 bytes are not indexed, is placed at the
        // end of the current contig: copy is 0 and the whole read becomes tail. This needs at
        // least one contig.
        uint64_t c = running, o = contigs[running].size();
        if (r.size() >= K) {
            auto it = index.find(r.substr(0, K));
            if (it != index.end()) std::tie(c, o) = it->second;
        }
        // Every non-duplicate read is op 1 here; there is no mismatch limit, so all differences
        // are written as substitutions.
        b.ops.push_back(1);
        // Selectors are zigzag gaps between contig indices, and offsets are gaps from the last
        // offset used in the same contig, which starts at 0 through the map's default.
        put_zigzag(b.selectors, static_cast<int64_t>(c) - static_cast<int64_t>(running));
        running = c;
        put_zigzag(b.offsets, static_cast<int64_t>(o) - static_cast<int64_t>(last[c]));
        last[c] = o;
        const std::string& t = contigs[c];
        emit_aligned(b, r, t.size(), o, [&](uint64_t p) { return t[p]; }, false, st);
    }
    return b;
}

std::vector<std::string> sampled_reads(const std::string& genome, size_t count, uint32_t seed) {
    // Output depends only on seed, genome and count, since every random draw comes from this
    // generator in a fixed order.
    std::mt19937 rng(seed);
    std::vector<uint64_t> starts(count);
    for (auto& s : starts) s = rng() % std::max<size_t>(1, genome.size() - 40);
    // Sorted starts make consecutive reads overlap, as alignment needs.
    std::sort(starts.begin(), starts.end());
    std::vector<std::string> out;
    for (uint64_t s : starts) {
        // About one read in ten after the first is an exact copy of the previous one, exercising
        // op 0.
        if (!out.empty() && rng() % 10 == 0) {
            out.push_back(out.back());
            continue;
        }
        // Lengths run from 60 to 149; substr shortens reads that reach the genome's end.
        std::string r = genome.substr(s, 60 + rng() % 90);
        // Roughly one read in three gets a random base (possibly the same one), one in twenty an
        // N, and one in fifty a lowercase a.
        if (rng() % 3 == 0) r[rng() % r.size()] = "ACGT"[rng() % 4];
        if (rng() % 20 == 0) r[rng() % r.size()] = 'N';
        if (rng() % 50 == 0) r[rng() % r.size()] = 'a';
        out.push_back(r);
    }
    return out;
}

// ---- Reference streams ----

Bytes reference_nucleotide(const std::vector<std::string>& contigs) {
    // Method byte 0, contig count, then one length-prefixed nucleotide CM stream for all contigs.
    Bytes out{0};
    put_varint(out, contigs.size());
    Bytes s = encode_nucleotide_cm(contigs);
    put_varint(out, s.size());
    append(out, s);
    return out;
}

Bytes reference_blocked(const std::vector<std::string>& contigs, size_t per_block) {
    // Method byte 1. Contigs are cut into groups of per_block, the last possibly shorter: 7
    // contigs at 3 per block give groups of 3, 3 and 1, each with its own count, length and CM
    // stream.
    Bytes out{1};
    const size_t blocks = (contigs.size() + per_block - 1) / per_block;
    put_varint(out, blocks);
    for (size_t b = 0; b < blocks; ++b) {
        std::vector<std::string> part(contigs.begin() + b * per_block,
                                      contigs.begin() + std::min(contigs.size(), (b + 1) * per_block));
        put_varint(out, part.size());
        Bytes s = encode_nucleotide_cm(part);
        put_varint(out, s.size());
        append(out, s);
    }
    return out;
}

Bytes refpack_from_fields(const RefpackFields& f) {
    // Method byte 4. lens_raw_len, when set, is written instead of the real length so tests can
    // state a mismatched size.
    Bytes out{4};
    put_varint(out, f.n_contigs);
    put_varint(out, f.lens_raw_len.value_or(f.lens_raw.size()));
    Bytes lens = encode_reflzma(f.lens_raw);
    put_varint(out, lens.size());
    append(out, lens);
    put_varint(out, f.total);
    put_varint(out, f.exceptions.size());
    // Each exception is a varint gap from the previous exception's position, followed by the raw
    // byte.
    for (auto [delta, byte] : f.exceptions) {
        put_varint(out, delta);
        out.push_back(byte);
    }
    // The packed bases come last with no length prefix.
    append(out, encode_reflzma(f.packed));
    return out;
}

Bytes reference_refpack(const std::vector<std::string>& contigs) {
    RefpackFields f;
    f.n_contigs = contigs.size();
    std::string all;
    for (const std::string& c : contigs) {
        put_varint(f.lens_raw, c.size());
        all += c;
    }
    f.total = all.size();
    // Four bases per byte, base i in bits 2*(i%4): "ACGT" packs to 0xE4.
    f.packed.assign((all.size() + 3) / 4, 0);
    uint64_t prev = 0;
    for (uint64_t i = 0; i < all.size(); ++i) {
        int code = 0;
        switch (all[i]) {
            case 'A': code = 0; break;
            case 'C': code = 1; break;
            case 'G': code = 2; break;
            case 'T': code = 3; break;
            // Any byte other than uppercase ACGT, lowercase included, is packed as code 0 and
            // recorded as an exception. Exceptions at 5 and 9 are written as gaps 5 and 4.
            default:
                f.exceptions.emplace_back(i - prev, static_cast<uint8_t>(all[i]));
                prev = i;
        }
        f.packed[i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
    }
    return refpack_from_fields(f);
}

// ---- Archive pieces ----

Bytes permutation_section(const std::vector<uint32_t>& positions) {
    // Splits each 32-bit position into four byte planes, all low bytes first. Positions 0x0102 and
    // 0x0304 give 02 04 01 03 00 00 00 00, which groups similar bytes for the order-0 coder.
    const size_t n = positions.size();
    Bytes planes(4 * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < 4; ++k) planes[k * n + i] = static_cast<uint8_t>(positions[i] >> (8 * k));
    return rans0(planes);
}

Bytes flip_bitmap(const std::vector<bool>& flips) {
    // Read i is bit i%8 of byte i/8, least significant bit first.
    Bytes out((flips.size() + 7) / 8, 0);
    for (size_t i = 0; i < flips.size(); ++i)
        if (flips[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return out;
}

Bytes name_template_bytes(const std::vector<TemplateCol>& cols) {
    Bytes out;
    put_varint(out, cols.size());
    // Tag 1 marks a counter column (zigzag offset, varint pad); tag 0 a literal (varint length,
    // bytes).
    for (const TemplateCol& c : cols) {
        if (c.counter) {
            out.push_back(1);
            put_zigzag(out, c.offset);
            put_varint(out, c.pad);
        } else {
            out.push_back(0);
            put_varint(out, c.literal.size());
            out.insert(out.end(), c.literal.begin(), c.literal.end());
        }
    }
    return out;
}

std::string render_name(const std::vector<TemplateCol>& cols, uint64_t n) {
    std::string out;
    for (const TemplateCol& c : cols) {
        if (!c.counter) {
            out += c.literal;
            continue;
        }
        // The counter is n plus the offset, wrapping in unsigned and printed as signed, so a
        // negative offset can yield numbers below n. Padding only adds leading zeros and never
        // truncates: pad 4 and value 7 give "0007".
        std::string s = std::to_string(static_cast<int64_t>(n + static_cast<uint64_t>(c.offset)));
        if (s.size() < c.pad) s.insert(0, c.pad - s.size(), '0');
        out += s;
    }
    return out;
}

uint64_t output_digest_of(std::span<const FastqRead> records) {
    Bytes all;
    // Each record contributes its name and sequence with u32 length prefixes, then its quality
    // bytes unprefixed; the record count is appended last before hashing with XXH3-64.
    for (const FastqRead& r : records) {
        put_u32(all, static_cast<uint32_t>(r.name.size()));
        all.insert(all.end(), r.name.begin(), r.name.end());
        put_u32(all, static_cast<uint32_t>(r.sequence.size()));
        all.insert(all.end(), r.sequence.begin(), r.sequence.end());
        all.insert(all.end(), r.quality.begin(), r.quality.end());
    }
    put_u64(all, records.size());
    return XXH3_64bits(all.data(), all.size());
}

uint64_t BuiltReorderArchive::section_offset(const std::string& label) const {
    // Returns the offset of the first section with that label; an unknown label throws.
    for (auto& [l, o] : sections)
        if (l == label) return o;
    throw std::invalid_argument("no section " + label);
}

namespace {

// Chunk boundaries: `chunks` pieces of n, the first piece shortened when
// `skew` (so two streams can be cut at different records).
std::vector<size_t> split(size_t n, size_t chunks, bool skew) {
    // Equal pieces with the remainder on the last: n = 10 in 3 chunks gives 3, 3, 4, and with skew
    // a third of the first (at least 1) moves on, giving 2, 4, 4. Zero chunks give an empty list.
    std::vector<size_t> sizes(chunks, chunks ? n / chunks : 0);
    if (chunks) sizes.back() += n - (n / chunks) * chunks;
    if (skew && chunks > 1 && sizes[0] > 0) {
        const size_t move = std::max<size_t>(1, sizes[0] / 3);
        sizes[0] -= move;
        sizes[1] += move;
    }
    return sizes;
}

}  // namespace

BuiltReorderArchive build_reorder_archive(const std::vector<FastqRead>& reads, const ReorderArchiveSpec& spec) {
    const size_t n = reads.size();
    // stored_order[i] names the input read placed in stored slot i; empty means input order.
    std::vector<size_t> order = spec.stored_order;
    if (order.empty()) {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
    }
    // Flips are indexed by input read, and reads beyond the flags vector are not flipped.
    auto flipped = [&](size_t input) { return input < spec.flips.size() && spec.flips[input]; };

    std::vector<std::string> stored_seqs(n);
    std::vector<bool> stored_flips(n);
    std::vector<uint32_t> positions(n);
    for (size_t i = 0; i < n; ++i) {
        const FastqRead& r = reads[order[i]];
        stored_flips[i] = flipped(order[i]);
        // A flipped read is stored reverse-complemented, and positions keep each slot's input
        // index.
        stored_seqs[i] = stored_flips[i] ? revcomp(r.sequence) : r.sequence;
        positions[i] = static_cast<uint32_t>(order[i]);
    }
    // Names and qualities: input order with the order kept, else stored order.
    std::vector<std::string> names(n);
    std::vector<std::string> quals(n);
    BuiltReorderArchive out;
    for (size_t i = 0; i < n; ++i) {
        // With keep_order, names and qualities follow input order; otherwise they follow stored
        // order, and a flipped read's qualities are reversed to line up with its stored sequence.
        const FastqRead& r = spec.keep_order ? reads[i] : reads[order[i]];
        names[i] = r.name;
        quals[i] = r.quality;
        if (!spec.keep_order && stored_flips[i]) std::reverse(quals[i].begin(), quals[i].end());
        FastqRead e = r;
        // The expected output keeps each read's original sequence; only the name is replaced when
        // a template is given.
        if (spec.name_template) e.name = render_name(*spec.name_template, i);
        out.expected.push_back(e);
    }
    out.fastq = fastq_text(out.expected);
    out.digest = output_digest_of(out.expected);

    // Chunks.
    std::vector<Bytes> seq_blocks, name_blocks, quality_blocks;
    // Sequence chunks are never skewed while name and quality chunks may be, so the two can break
    // at different records.
    const auto seq_sizes = split(n, spec.chunks, false);
    const auto nq_sizes = split(n, spec.chunks, spec.uneven_splits);
    size_t at = 0;
    for (size_t c = 0; c < spec.chunks; ++c) {
        std::vector<std::string> part(stored_seqs.begin() + at, stored_seqs.begin() + at + seq_sizes[c]);
        at += seq_sizes[c];
        RawReadBlock raw;
        switch (spec.read_version) {
            case 2: raw = plan_clustered(part); break;
            case 3: raw = plan_rescue(part); break;
            // Any other read_version uses the global plan, which requires spec.reference.
            default: raw = plan_global(part, *spec.reference); break;
        }
        seq_blocks.push_back(encode_raw_read_block(raw));
    }
    at = 0;
    for (size_t c = 0; c < spec.chunks; ++c) {
        std::vector<std::string> nm(names.begin() + at, names.begin() + at + nq_sizes[c]);
        std::vector<uint32_t> lens;
        Bytes qbytes;
        for (size_t i = at; i < at + nq_sizes[c]; ++i) {
            lens.push_back(static_cast<uint32_t>(quals[i].size()));
            qbytes.insert(qbytes.end(), quals[i].begin(), quals[i].end());
        }
        at += nq_sizes[c];
        if (spec.name_template) {
            name_blocks.push_back(Bytes{0xEE, 0xEE});  // never decoded beside a template
        } else {
            auto enc = encode_names(std::span<const std::string>(nm));
            if (!enc.ok()) throw std::runtime_error("encode_names failed");
            name_blocks.push_back(std::move(enc).value());
        }
        // Mode 0 ignores bases, so an empty sequence is passed.
        quality_blocks.push_back(encode_quality_stream(lens, qbytes, {}, 0));
    }
    // The tamper hook sees encoded chunk payloads before they are framed, so damage lands inside
    // valid section frames.
    if (spec.tamper_chunks) spec.tamper_chunks(seq_blocks, name_blocks, quality_blocks);

    HeaderSpec h;
    // 0x08 and 0x02 are always set; 0x04 follows keep_order and 0x20 the presence of a reference.
    h.flags = static_cast<uint8_t>(0x08 | 0x02 | (spec.keep_order ? 0x04 : 0) | (spec.reference ? 0x20 : 0) |
                                   spec.extra_flags);
    h.required_features = spec.required_features;
    h.extensions = spec.header_extensions;
    h.platform = 1;
    Bytes& b = out.bytes;
    b = build_header(h);
    auto section = [&](const std::string& label, const Bytes& payload) {
        // Records the offset where the framed section starts, before appending it.
        out.sections.emplace_back(label, b.size());
        append(b, framed_slice(payload));
    };
    // Layout after the header: read count, flip bitmap, permutation, name template, optional
    // reference, block count, sequence blocks, then name and quality blocks interleaved per chunk,
    // and the digest last. Most payloads can be overridden for damage tests.
    put_u64(b, spec.stored_read_count.value_or(n));
    section("reorder flip bitmap", spec.flip_payload.value_or(flip_bitmap(stored_flips)));
    section("reorder permutation",
            spec.permutation_payload.value_or(spec.keep_order ? permutation_section(positions) : Bytes{}));
    section("reorder name template", spec.name_template ? name_template_bytes(*spec.name_template) : Bytes{});
    if (spec.reference) {
        Bytes ref;
        switch (spec.reference_method) {
            case 0: ref = reference_nucleotide(*spec.reference); break;
            case 1: ref = reference_blocked(*spec.reference, 3); break;
            default: ref = reference_refpack(*spec.reference); break;
        }
        section("reorder global reference", ref);
    }
    put_u32(b, static_cast<uint32_t>(seq_blocks.size()));
    // The u32 counts sequence blocks only; name and quality blocks follow, one pair per chunk.
    for (size_t c = 0; c < seq_blocks.size(); ++c) section("reorder sequence block " + std::to_string(c), seq_blocks[c]);
    for (size_t c = 0; c < name_blocks.size(); ++c) {
        section("reorder name block " + std::to_string(c), name_blocks[c]);
        section("reorder quality block " + std::to_string(c), quality_blocks[c]);
    }
    Bytes digest;
    put_u64(digest, spec.stored_digest.value_or(out.digest));
    section("reorder output digest", spec.digest_payload.value_or(digest));
    return out;
}

}  // namespace zelk::test
