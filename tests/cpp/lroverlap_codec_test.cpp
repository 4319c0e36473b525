// Overlap codec (sequence codecs 1 and 2): real long reads aligned against
// references carried in the payload or taken from a reference frame, the
// stored-order rules (groups, cumulative starts, operation context), and
// every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "align/edit_ops.h"
#include "bytes/byte_cursor.h"
#include "lroverlap/lroverlap.h"
#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/lroverlap_encoders.h"

namespace {

using namespace zelk;
using test::EncOp;
using test::LroFields;
using test::LroRecord;
using test::LroSpec;

// Puts the codec byte in front of the payload, as `decode_sequence_stream` expects. The payload is
// taken by value, so the caller's vector stays unchanged.
std::vector<uint8_t> with_codec(uint8_t codec, std::vector<uint8_t> payload) {
    payload.insert(payload.begin(), codec);
    return payload;
}

// The decoded bases are all reads back to back in id order, so the expected bases are the plain
// concatenation.
std::string joined(const std::vector<std::string>& reads) {
    std::string all;
    for (const auto& r : reads) all += r;
    return all;
}

// `ASSERT_TRUE` returns before a failed result is dereferenced. Lengths are checked read by read
// so a shifted boundary is caught even when the joined bases agree.
void expect_decodes_to(const ArchiveResult<DecodedSequences>& r, const std::vector<std::string>& reads) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->lengths.size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(r->lengths[i], reads[i].size()) << "read " << i;
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), joined(reads));
}

// Every refusal carries the same kind and the same text, so a test can only tell that a payload
// was refused, not which check refused it.
void expect_malformed(const ArchiveResult<DecodedSequences>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::LrOverlap);
    EXPECT_EQ(r.error().to_string(), "malformed lroverlap block");
}

// Contig k is reference k of the placements and records, because the references are copied in
// order.
ReferenceFrame frame_of(const std::vector<std::string>& refs) {
    ReferenceFrame f;
    for (const auto& r : refs) f.contigs.emplace_back(r.begin(), r.end());
    return f;
}

// Real nanopore reads, three references built from mutated copies of some of
// them (some reverse-complemented, in an order unlike the read ids so starts
// step backwards), a few bases turned into N, an empty read, a read on an
// empty slice, and literal reads in the first and the last group.
struct RealSet {
    std::vector<std::string> reads;
    std::vector<std::string> refs;
    std::vector<test::LroPlacement> placements;
};

// The fixed seed 7 makes the set the same on every run. Even ids are aligned and shuffled, so
// references fill in an order unlike the ids. Each aligned read follows a 40-base mutated spacer
// in its reference.
RealSet make_real_set(size_t n_reads) {
    RealSet s;
    for (const auto& r : test::nanopore_reads(n_reads)) s.reads.push_back(r.sequence);
    std::mt19937_64 rng(7);
    s.placements.resize(s.reads.size());
    s.refs.resize(3);
    std::vector<size_t> aligned;
    for (size_t i = 0; i < s.reads.size(); i += 2) aligned.push_back(i);
    std::shuffle(aligned.begin(), aligned.end(), rng);
    for (size_t k = 0; k < aligned.size(); ++k) {
        const size_t id = aligned[k];
        // For example, k = 4 goes to reference 1 forward (4 % 4 = 0), and k = 5 goes to reference
        // 2 reversed (5 % 4 = 1).
        const uint32_t ref = k % 3;
        const bool reverse = k % 4 == 1;
        std::string& r = s.refs[ref];
        r += test::mutate_bases(std::string(40, "ACGT"[k % 4]), 0.3, rng);  // spacer
        // The start is the reference length before the copy is appended, so it points at the
        // copy's first base.
        s.placements[id] = {true, ref, r.size(), reverse, -1};
        const std::string target = reverse ? test::revcomp(s.reads[id]) : s.reads[id];
        // A 6% mutation rate gives the encoder substitutions, insertions and deletions to emit.
        r += test::mutate_bases(target, 0.06, rng);
    }
    // Literal reads: odd ids; every fifth one stored in group 0.
    for (size_t i = 1; i < s.reads.size(); i += 2)
        if (i % 5 == 0) s.placements[i].literal_group = 0;
    // Exceptions: N in an aligned and in a literal read.
    s.reads[0][10] = 'N';
    // With the 'N' in read 0, these make the three exceptions the round-trip test expects, the
    // lowercase one included.
    s.reads[1][3] = 'N';
    s.reads[1][4] = 'n';
    // An empty aligned read, an empty literal read, a read on an empty slice.
    s.reads.push_back("");
    // Start 5 on reference 1 is the empty aligned read's placement.
    s.placements.push_back({true, 1, 5, false, -1});
    s.reads.push_back("");
    // The default placement is the empty literal read.
    s.placements.push_back({});
    s.reads.push_back("GATTACA");
    // Starting at the end of reference 2 leaves an empty slice, so GATTACA must come from the
    // script alone.
    s.placements.push_back({true, 2, s.refs[2].size(), false, -1});
    return s;
}

// Only mode 2 is given the frame; mode 1 decodes with no frame. Odd ids are literal, so 300 reads
// give 150 literal reads, above the 100 expected.
TEST(LrOverlapCodec, round_trip_real_reads_both_modes) {
    const RealSet s = make_real_set(300);
    for (uint8_t mode : {1, 2}) {
        test::LrStats stats;
        const auto payload = test::encode_lro(mode, s.reads, s.refs, s.placements, &stats);
        EXPECT_GT(stats.matches, 0u);
        EXPECT_GT(stats.subs, 0u);
        EXPECT_GT(stats.ins, 0u);
        EXPECT_GT(stats.dels, 0u);
        EXPECT_GT(stats.reverse_reads, 0u);
        EXPECT_GT(stats.negative_starts, 0u);
        EXPECT_GT(stats.literal_reads, 100u);
        EXPECT_EQ(stats.exceptions, 3u);
        const ReferenceFrame frame = frame_of(s.refs);
        expect_decodes_to(decode_sequence_stream(with_codec(mode, payload), mode == 2 ? &frame : nullptr), s.reads);
    }
}

// The payload also records its mode. Decoding under the other codec byte, or `decode_lro` with the
// other mode, is refused even though the frame is present.
TEST(LrOverlapCodec, mode_byte_must_match_codec_byte) {
    const RealSet s = make_real_set(10);
    const ReferenceFrame frame = frame_of(s.refs);
    for (uint8_t mode : {1, 2}) {
        const uint8_t other = mode == 1 ? 2 : 1;
        auto payload = test::encode_lro(mode, s.reads, s.refs, s.placements);
        expect_malformed(decode_sequence_stream(with_codec(other, payload), &frame));
        EXPECT_FALSE(decode_lro(payload, other, &frame.contigs).ok());
        EXPECT_TRUE(decode_lro(payload, mode, &frame.contigs).ok());
    }
}

// ---- Hand-written payloads ----

const std::string kRef0 = "ACGTACGTTGCAACGGTTCAGGCATCGATCGGATCCATGCAAGT";  // 44 bases
// Holds 32 bases, so a start of 28 leaves a 4-base slice.
const std::string kRef1 = "TTTTGGGGCCCCAAAATTTTGGGGCCCCAAAA";

// `match` and `del` carry a run length, `sub` carries its one base, and `ins` carries its inserted
// bases.
EncOp match(uint64_t n) { return {EncOp::Match, n, {}}; }
EncOp sub(char b) { return {EncOp::Sub, 0, std::string(1, b)}; }
EncOp ins(std::string b) { return {EncOp::Ins, 0, std::move(b)}; }
EncOp del(uint64_t n) { return {EncOp::Del, n, {}}; }

LroRecord aligned(uint64_t id, uint32_t group, uint64_t start, std::vector<EncOp> script, bool reverse = false) {
    LroRecord r;
    r.id = id;
    r.literal = false;
    r.group = group;
    r.start = start;
    r.reverse = reverse;
    r.script = std::move(script);
    return r;
}

// Only id and group are set; every other field keeps the `LroRecord` defaults.
LroRecord literal(uint64_t id, uint32_t group) {
    LroRecord r;
    r.id = id;
    r.group = group;
    return r;
}

// The edit runs on the written fields before serialization, so one field can be altered while the
// rest stay consistent. The frame is always built from `spec.refs`, even for mode 1.
ArchiveResult<DecodedSequences> decode_spec(const LroSpec& spec, const std::function<void(LroFields&)>& edit = {}) {
    LroFields f = test::write_lro_fields(spec);
    if (edit) edit(f);
    const ReferenceFrame frame = frame_of(spec.refs);
    return decode_sequence_stream(with_codec(spec.mode, test::serialize_lro(f)), &frame);
}

// Every operation kind, both strands, starts 10 then 7 (deltas 10, -3) in
// group 0 and 4 in group 1, literal reads in groups 0 and 2.
LroSpec small_spec() {
    LroSpec s;
    s.refs = {kRef0, kRef1};
    // Traced against the first record: match kRef0[10..16), sub T for ref 16, match [17..21),
    // insert GG, delete [21..25), match [25..30). That yields 18 bases and consumes 20 reference
    // bases.
    const std::string r0 = kRef0.substr(10, 6) + "T" + kRef0.substr(17, 4) + "GG" + kRef0.substr(25, 5);
    // Read 1 is reversed, so it is the reverse complement of the 12 reference bases from 7.
    const std::string r1 = test::revcomp(kRef0.substr(7, 12));
    const std::string r2 = kRef1.substr(4, 9);
    s.reads = {r0, r1, r2, "ACGTTGCA", "CCGGA"};
    // The literal record between the first two aligned records carries no start, so read 1's delta
    // is taken from read 0's start 10.
    s.records = {
        aligned(0, 0, 10, {match(6), sub('T'), match(4), ins("GG"), del(4), match(5)}),
        literal(3, 0),
        aligned(1, 0, 7, {match(12)}, true),
        aligned(2, 1, 4, {match(9)}),
        literal(4, 2),
    };
    return s;
}

TEST(LrOverlapCodec, starts_are_cumulative_within_groups) {
    for (uint8_t mode : {1, 2}) {
        LroSpec s = small_spec();
        s.mode = mode;
        expect_decodes_to(decode_spec(s), s.reads);
    }
}

// Entries appended past the declared counts are never read: an extra reference base, an extra
// length and an extra group size.
TEST(LrOverlapCodec, unused_reference_bytes_and_kind_bytes_other_than_one) {
    LroSpec s = small_spec();
    s.records[0].kind = 7;  // any kind but 1 is aligned
    expect_decodes_to(decode_spec(s,
                                  [](LroFields& f) {
                                      f.ref_bases.push_back('C');
                                      f.ref_lengths.push_back(99);  // after the n_refs-th varint
                                      f.group_sizes.push_back(5);
                                  }),
                      s.reads);
}

// Each substitution still emits its base on the empty slice: C, AT, G, A give CATGA.
TEST(LrOverlapCodec, empty_slice_builds_from_subs_and_inserts) {
    LroSpec s;
    s.refs = {kRef1};
    s.reads = {"CATGA"};
    s.records = {aligned(0, 0, kRef1.size(), {sub('C'), ins("AT"), sub('G'), ins("A")})};
    expect_decodes_to(decode_spec(s), s.reads);
}

// An insertion as long as the whole read (7 bases) is accepted.
TEST(LrOverlapCodec, insertion_bounded_by_whole_read) {
    LroSpec s;
    s.refs = {kRef0};
    s.reads = {"GATTACA"};
    s.records = {aligned(0, 0, 0, {ins("GATTACA")})};
    expect_decodes_to(decode_spec(s), s.reads);
    // One base more than the read: refused although the read then overshoots anyway.
    s.records = {aligned(0, 0, 0, {ins("GATTACAG")})};
    // An 8-base insertion for a 7-base read is refused.
    expect_malformed(decode_spec(s));
}

// An empty frame has no contig 0. Literal reads decode, but any aligned read is refused.
TEST(LrOverlapCodec, frame_without_contigs_takes_literal_reads_only) {
    LroSpec s;
    s.mode = 2;
    s.reads = {"ACGT", "TTGA"};
    s.records = {literal(0, 0), literal(1, 0)};
    expect_decodes_to(decode_spec(s), s.reads);
    s.records = {literal(0, 0), aligned(1, 0, 0, {match(4)})};
    LroFields f = test::write_lro_fields(s);
    const ReferenceFrame empty;
    expect_malformed(decode_sequence_stream(with_codec(2, test::serialize_lro(f)), &empty));
}

// Read 4 keeps its length of 5, but no record writes it, so its bytes are the last five of the
// output.
TEST(LrOverlapCodec, reads_never_placed_stay_zero) {
    LroSpec s = small_spec();
    s.records.pop_back();  // read 4 is never stored
    auto r = decode_spec(s);
    ASSERT_TRUE(r.ok());
    const std::string all(r->bases.begin(), r->bases.end());
    EXPECT_EQ(all.substr(all.size() - 5), std::string(5, '\0'));
}

// Each refusal, from a valid payload with one field altered.
struct MalformedCase {
    const char* name;
    std::function<void(LroSpec&)> spec_edit;
    std::function<void(LroFields&)> field_edit;
};

// Encodes each value with `append_varint`, for field bytes written by hand.
std::vector<uint8_t> varints(std::initializer_list<uint64_t> vs) {
    std::vector<uint8_t> out;
    for (uint64_t v : vs) append_varint(out, v);
    return out;
}

TEST(LrOverlapCodec, every_check_refuses_with_one_message) {
    const std::vector<MalformedCase> cases = {
        {"magic", {}, [](LroFields& f) { f.magic = "LRX"; }},
        {"reference past bases", {}, [](LroFields& f) { f.ref_bases.resize(50); }},
        {"reference count above lengths", {}, [](LroFields& f) { f.n_refs = 3; }},
        {"group sizes cut short", {}, [](LroFields& f) { f.group_sizes = varints({3, 1}); }},
        {"read id cut short", {}, [](LroFields& f) { f.read_ids.pop_back(); }},
        {"read id out of range", {}, [](LroFields& f) { f.read_ids[0] = 5; }},
        {"read kind missing", {}, [](LroFields& f) { f.read_kinds.pop_back(); }},
        {"literal codes short", {}, [](LroFields& f) { f.literal_codes.pop_back(); }},
        {"strand missing", {}, [](LroFields& f) { f.strands.pop_back(); }},
        {"start missing", {}, [](LroFields& f) { f.starts.pop_back(); }},
        {"start past reference", {}, [](LroFields& f) { f.starts[0] = 2 * 45; }},
        {"start before reference", {}, [](LroFields& f) { f.starts[0] = 1; }},  // delta -1 from 0 wraps
        {"reference length cut short", {}, [](LroFields& f) { f.ref_lengths = {0x80, 0x80}; }},
        {"match length missing", {}, [](LroFields& f) { f.match_lengths.clear(); }},
        {"indel length missing", {}, [](LroFields& f) { f.indel_lengths.pop_back(); }},
        {"aligned read in last group", [](LroSpec& s) { s.records[4] = aligned(4, 2, 0, {match(5)}); }, {}},
        {"produced above target", [](LroSpec& s) { s.records[3].script = {match(10)}; }, {}},
        {"match clamped at slice end",
         [](LroSpec& s) {
             // kRef1 has 32 bases, so start 28 leaves 4. The match of 6 is cut to 4, short of the
             // 6-base read.
             s.reads[2] = kRef1.substr(28, 4) + "AC";
             s.records[3] = aligned(2, 1, 28, {match(6)});
         },
         {}},
        {"delete past slice then match",
         [](LroSpec& s) { s.records[3].script = {match(2), del(40), match(7)}; }, {}},
        {"one operation more declared", {}, [](LroFields& f) { f.ops.count += 1; }},
        {"one substitution more declared", {}, [](LroFields& f) { f.subs.count += 1; }},
        {"one inserted base fewer declared", {}, [](LroFields& f) { f.ins.count -= 1; }},
        {"exception deltas missing", {}, [](LroFields& f) {
             // Two exception bytes but only one position delta.
             f.exception_bytes = {'N', 'N'};
             f.exception_deltas = varints({1});
         }},
        {"exception past the output", {}, [](LroFields& f) {
             f.exception_bytes = {'N'};
             // A delta equal to the total points one past the last base.
             f.exception_deltas = varints({f.total});
         }},
        {"total disagrees with lengths", {}, [](LroFields& f) { f.total += 1; }},
    };
    // The unaltered payload decodes.
    expect_decodes_to(decode_spec(small_spec()), small_spec().reads);
    // Each case starts from a fresh spec. A spec edit changes what the encoder writes, while a
    // field edit alters the serialized fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LroSpec s = small_spec();
        if (c.spec_edit) c.spec_edit(s);
        expect_malformed(decode_spec(s, c.field_edit));
    }
}

// The heads tried are empty, the magic alone, the magic plus mode, and a wrong magic with a mode.
// Each is refused under both codecs.
TEST(LrOverlapCodec, short_heads_refuse) {
    const ReferenceFrame frame;
    for (std::vector<uint8_t> p : {std::vector<uint8_t>{}, std::vector<uint8_t>{'L', 'R', 'O'},
                                   std::vector<uint8_t>{'L', 'R', 'O', 1}, std::vector<uint8_t>{'L', 'R', 'T', 1}}) {
        expect_malformed(decode_sequence_stream(with_codec(1, p), nullptr));
        expect_malformed(decode_sequence_stream(with_codec(2, p), &frame));
    }
    // Mode 2 with no contigs at all is refused even for a complete head.
    EXPECT_FALSE(decode_lro(std::vector<uint8_t>{'L', 'R', 'O', 2}, 2, nullptr).ok());
}

// ---- Edit scripts ----

TEST(LrOverlapCodec, apply_edit_ops_clamps_runs_to_the_slice) {
    const std::string ref = "ACGTACGT";
    const std::span<const uint8_t> slice(reinterpret_cast<const uint8_t*>(ref.data()), ref.size());
    struct Case {
        std::vector<EditOp> ops;
        std::string inserted;
        std::string want;
    };
    // Second case traced: delete AC, insert TT, match GTA gives TTGTA. In the third case the 12
    // matched bases stop at the slice's 8. In the fourth the delete runs past the end, the match
    // yields nothing, and only the substitution's C remains.
    const std::vector<Case> cases = {
        {{{EditKind::Match, 0, 3}, {EditKind::Sub, 'G', 0}, {EditKind::Match, 0, 2}}, "", "ACGGAC"},
        {{{EditKind::Del, 0, 2}, {EditKind::Ins, 0, 2}, {EditKind::Match, 0, 3}}, "TT", "TTGTA"},
        {{{EditKind::Match, 0, 6}, {EditKind::Match, 0, 6}}, "", "ACGTACGT"},
        {{{EditKind::Del, 0, 20}, {EditKind::Match, 0, 4}, {EditKind::Sub, 'C', 0}}, "", "C"},
    };
    for (const auto& c : cases) {
        EditScript s{c.ops, std::vector<uint8_t>(c.inserted.begin(), c.inserted.end())};
        // The leading 'x' is absent from every wanted result, so `apply_edit_ops` replaces the
        // contents of `out` rather than appending.
        std::vector<uint8_t> out{'x'};
        apply_edit_ops(slice, s, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    }
}

// ---- Fuzz ----

TEST(LrOverlapCodec, truncated_and_flipped_payloads_never_crash) {
    const RealSet s = make_real_set(12);
    const ReferenceFrame frame = frame_of(s.refs);
    std::mt19937_64 rng(99);
    for (uint8_t mode : {1, 2}) {
        const auto stream = with_codec(mode, test::encode_lro(mode, s.reads, s.refs, s.placements));
        // The step grows as 1 + cut / 16, so every cut up to 16 is tried and longer ones more
        // sparsely. Cut 0 is decoded but its result is not checked.
        for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
            auto r = decode_sequence_stream(std::span(stream.data(), cut), &frame);
            if (cut > 0) expect_malformed(r);
        }
        for (int k = 0; k < 400; ++k) {
            auto bad = stream;
            for (int f = 0; f < 1 + k % 3; ++f)
                bad[1 + rng() % (bad.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            auto r = decode_sequence_stream(bad, &frame);
            if (!r.ok()) {
                EXPECT_EQ(r.error().kind(), ErrorKind::LrOverlap);
            } else {
                // A flipped payload that still decodes must give lengths that add up to its bases.
                uint64_t sum = 0;
                for (uint32_t l : r->lengths) sum += l;
                EXPECT_EQ(sum, r->bases.size());
            }
        }
    }
}

}  // namespace
