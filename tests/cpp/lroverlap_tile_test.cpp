// Tile codec (sequence codec 4): real long reads with later reads tiled from
// edited copies of earlier ones (both strands) and literal runs, the segment
// rules, and every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytes/byte_cursor.h"
#include "lroverlap/lroverlap.h"
#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/lroverlap_encoders.h"

namespace {

using namespace zelk;
using test::EncOp;
using test::LrtFields;
using test::LrtSpec;
using test::TileSegment;

// Prepends the codec byte 4, which decode_sequence_stream reads first to pick the tile codec. The
// payload is taken by value, so the caller's vector is left as it was.
std::vector<uint8_t> with_codec(std::vector<uint8_t> payload) {
    payload.insert(payload.begin(), 4);
    return payload;
}

// Checks the count first with ASSERT, so the per-read loop below never indexes past r->lengths.
// Then it checks each length and the concatenation of all bases in read order.
void expect_decodes_to(const ArchiveResult<DecodedSequences>& r, const std::vector<std::string>& reads) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->lengths.size(), reads.size());
    std::string all;
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(r->lengths[i], reads[i].size()) << "read " << i;
        all += reads[i];
    }
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), all);
}

// Every refusal must carry the LrOverlap kind and this one exact text, whichever check caught it.
void expect_malformed(const ArchiveResult<DecodedSequences>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::LrOverlap);
    EXPECT_EQ(r.error().to_string(), "malformed lroverlap block");
}

// Real nanopore reads followed by reads tiled from mutated pieces of earlier
// ones (either strand) with random literal runs between them; N bases in a
// few reads.
struct TileSet {
    std::vector<std::string> reads;
    // Runs parallel to reads: plans[i] is the segment plan of reads[i].
    std::vector<std::vector<TileSegment>> plans;
};

TileSet make_tile_set(size_t n_real, size_t n_tiled) {
    TileSet s;
    for (const auto& r : test::nanopore_reads(n_real)) s.reads.push_back(r.sequence);
    // Gives each real read an empty plan, so plans stays index-aligned with reads before the tiled
    // reads are appended.
    s.plans.resize(s.reads.size());
    // Plants exception bases in real reads 0 and 2, at position 5 and at the very first base.
    s.reads[0][5] = 'N';
    s.reads[2][0] = 'N';
    // A fixed seed keeps the tile set, and so the expected statistics, the same on every run.
    std::mt19937_64 rng(11);
    for (size_t k = 0; k < n_tiled; ++k) {
        const size_t i = s.reads.size();
        std::string read;
        std::vector<TileSegment> plan;
        // Each tiled read has three pieces: a copy, then a literal run, then a second copy.
        for (int piece = 0; piece < 3; ++piece) {
            if (piece == 1) {
                std::string lit;
                for (size_t b = 0; b < 5 + rng() % 40; ++b) lit += "ACGT"[rng() % 4];
                // A back distance of 0 marks a literal run, as lit() below does; the span is the
                // literal length.
                plan.push_back({0, lit.size(), false, 0, {}});
                read += lit;
                continue;
            }
            // j is below i, so the source is always an earlier read and the back distance i - j is
            // at least 1. For example, i = 305 and j = 300 give back 5.
            const size_t j = rng() % i;
            const bool reverse = rng() % 2;
            std::string src = s.reads[j];
            for (char& c : src)
                if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'A';  // copies see bases before exceptions
            // For a reverse copy, start is an offset into the reverse complement, not into the
            // stored read.
            if (reverse) src = test::revcomp(src);
            // start falls in [0, size/2]. A 1000-base source gives 0..500, so at least half the
            // source stays after it.
            const size_t start = rng() % (src.size() / 2 + 1);
            // Asks for 100..1299 bases but clips to what is left after start.
            const size_t len = std::min<size_t>(src.size() - start, 100 + rng() % 1200);
            // The span recorded in the plan is the mutated length, which indels can make differ
            // from len.
            const std::string piece_bases = test::mutate_bases(src.substr(start, len), 0.05, rng);
            plan.push_back({i - j, piece_bases.size(), reverse, start, {}});
            read += piece_bases;
        }
        // Tiled reads k = 3, 10, 17, … get an N in their middle, so exceptions also land in tiled
        // reads.
        if (k % 7 == 3) read[read.size() / 2] = 'N';
        s.reads.push_back(read);
        s.plans.push_back(plan);
    }
    return s;
}

TEST(LrTileCodec, round_trip_real_reads) {
    const TileSet s = make_tile_set(300, 80);
    test::LrStats stats;
    const auto payload = test::encode_lrt(s.reads, s.plans, &stats);
    EXPECT_GT(stats.matches, 0u);
    EXPECT_GT(stats.subs, 0u);
    EXPECT_GT(stats.ins, 0u);
    EXPECT_GT(stats.dels, 0u);
    // 80 tiled reads times their two copy pieces gives 160.
    EXPECT_EQ(stats.copy_segments, 160u);
    EXPECT_GT(stats.reverse_reads, 0u);
    // The test requires more than the two Ns planted in real reads.
    EXPECT_GT(stats.exceptions, 2u);
    expect_decodes_to(decode_sequence_stream(with_codec(payload), nullptr), s.reads);
    // Tiling pays: far fewer bytes than literal codes of the tiled reads.
    const auto all_literal = test::encode_lrt(s.reads, {});
    EXPECT_LT(payload.size(), all_literal.size());
    expect_decodes_to(decode_sequence_stream(with_codec(all_literal), nullptr), s.reads);
}

// ---- Hand-written payloads ----

EncOp match(uint64_t n) { return {EncOp::Match, n, {}}; }
EncOp sub(char b) { return {EncOp::Sub, 0, std::string(1, b)}; }
EncOp ins(std::string b) { return {EncOp::Ins, 0, std::move(b)}; }
EncOp del(uint64_t n) { return {EncOp::Del, n, {}}; }
// Literal run of n bases: back 0, forward strand, start 0, no script.
TileSegment lit(uint64_t n) { return {0, n, false, 0, {}}; }
// back is the read distance to the source, n is the segment's span in the output, and start is the
// source offset on the chosen strand. script holds the edit operations.
TileSegment copy(uint64_t back, uint64_t n, bool reverse, uint64_t start, std::vector<EncOp> script) {
    return {back, n, reverse, start, std::move(script)};
}

// Spec fields are written first; edit then alters them before serialisation. This lets a case
// corrupt a count or field that a consistent spec cannot express.
ArchiveResult<DecodedSequences> decode_spec(const LrtSpec& spec, const std::function<void(LrtFields&)>& edit = {}) {
    LrtFields f = test::write_lrt_fields(spec);
    if (edit) edit(f);
    return decode_sequence_stream(with_codec(test::serialize_lrt(f)), nullptr);
}

const std::string kR0 = "ACGTTGCAAGGCTTAACCGGATCG";  // 24 bases

// Read 1 copies read 0 with every operation; read 2 is read 0's reverse
// complement; read 3 copies read 0 (d = 3) around a literal run, with an empty
// span and an empty literal run; read 4 substitutes past its reference's end.
LrtSpec small_spec() {
    LrtSpec s;
    // Trace from start 2: match 5 takes source 2..6, sub A replaces 7, match 3 takes 8..10, ins TT
    // adds bases without using source, del 3 skips 11..13, and match 6 takes 14..19. The span is
    // 5+1+3+2+6 = 17.
    const std::string r1 = kR0.substr(2, 5) + "A" + kR0.substr(8, 3) + "TT" + kR0.substr(14, 6);
    const std::string r2 = test::revcomp(kR0);
    // 4 copied, 3 literal and 4 copied make 11 bases. The reverse copy with span 0 and the empty
    // lit(0) add nothing.
    const std::string r3 = kR0.substr(0, 4) + "GGG" + kR0.substr(20, 4);
    // match 4 from offset 20 reaches the 24-base source's end. The two substitutions then supply C
    // and A past it.
    const std::string r4 = kR0.substr(20, 4) + "CA";
    s.reads = {kR0, r1, r2, r3, r4};
    s.segments = {
        {lit(24)},
        {copy(1, r1.size(), false, 2, {match(5), sub('A'), match(3), ins("TT"), del(3), match(6)})},
        {copy(2, 24, true, 0, {match(24)})},
        {copy(3, 0, true, 5, {}), copy(3, 4, false, 0, {match(4)}), lit(0), lit(3), copy(3, 4, false, 20, {match(4)})},
        {copy(4, 6, false, 20, {match(4), sub('C'), sub('A')})},
    };
    return s;
}

TEST(LrTileCodec, segments_follow_their_rules) {
    const LrtSpec s = small_spec();
    expect_decodes_to(decode_spec(s), s.reads);
}

TEST(LrTileCodec, exceptions_apply_after_copies) {
    LrtSpec s;
    // Read 1 matches all five bases and yields A at position 2, the base held under read 0's N.
    // The N is applied only after the copy.
    s.reads = {"ACNTA", "ACATA"};  // read 1 copies read 0 as it stood before its N came back
    s.segments = {{lit(5)}, {copy(1, 5, false, 0, {match(5)})}};
    expect_decodes_to(decode_spec(s), s.reads);
}

// A case corrupts either the spec before its fields are written or the written fields themselves;
// the other function stays empty.
struct MalformedCase {
    const char* name;
    std::function<void(LrtSpec&)> spec_edit;
    std::function<void(LrtFields&)> field_edit;
};

// Concatenates the varint encodings of the values, in order.
std::vector<uint8_t> varints(std::initializer_list<uint64_t> vs) {
    std::vector<uint8_t> out;
    for (uint64_t v : vs) append_varint(out, v);
    return out;
}

TEST(LrTileCodec, every_check_refuses_with_one_message) {
    const std::vector<MalformedCase> cases = {
        {"magic", {}, [](LrtFields& f) { f.magic = "LRO"; }},
        {"version", {}, [](LrtFields& f) { f.version = 2; }},
        {"segment source missing", {}, [](LrtFields& f) { f.sources.pop_back(); }},
        {"read 0 copies", [](LrtSpec& s) { s.segments[0] = {copy(1, 24, false, 0, {match(24)})}; }, {}},
        {"copy from before read 0", [](LrtSpec& s) { s.segments[2] = {copy(3, 24, true, 0, {match(24)})}; }, {}},
        {"literal run missing", {}, [](LrtFields& f) { f.run_lengths.clear(); }},
        {"literal run past the read", [](LrtSpec& s) { s.segments[0] = {lit(25)}; }, {}},
        {"literal codes short", {}, [](LrtFields& f) { f.literal_codes.pop_back(); }},
        {"strand missing", {}, [](LrtFields& f) { f.strands.pop_back(); }},
        {"span missing", {}, [](LrtFields& f) { f.spans.pop_back(); }},
        {"span past the read", [](LrtSpec& s) { s.segments[2] = {copy(2, 25, true, 0, {match(25)})}; }, {}},
        {"start missing", {}, [](LrtFields& f) { f.starts.pop_back(); }},
        {"start past the source", {}, [](LrtFields& f) { f.starts[0] = 25; }},
        {"match length missing", {}, [](LrtFields& f) { f.match_lengths.pop_back(); }},
        {"indel length missing", {}, [](LrtFields& f) { f.indel_lengths.pop_back(); }},
        {"insert longer than the segment misses",
         [](LrtSpec& s) { s.segments[2] = {copy(2, 24, true, 0, {match(20), ins("ACGTA")})}; }, {}},
        {"match runs past the source",
         [](LrtSpec& s) {
             s.reads[4] = kR0.substr(20, 4) + "CA";
             // Start 19 plus match 6 reaches 25, one past the 24-base source.
             s.segments[4] = {copy(4, 6, false, 19, {match(6)})};
         },
         {}},
        {"match overshoots the span", [](LrtSpec& s) { s.segments[2] = {copy(2, 24, true, 0, {match(20), match(5)})}; },
         {}},
        {"one operation more declared", {}, [](LrtFields& f) { f.ops.count += 1; }},
        {"one substitution fewer declared", {}, [](LrtFields& f) { f.subs.count -= 1; }},
        {"one inserted base more declared", {}, [](LrtFields& f) { f.ins.count += 1; }},
        {"exception past the output", {}, [](LrtFields& f) {
             f.exception_bytes = {'N'};
             // A single N whose delta equals the total base count, placing it past the output, as
             // the case name says.
             f.exception_deltas = varints({f.total});
         }},
        {"total disagrees with lengths", {}, [](LrtFields& f) { f.total -= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh small_spec, so edits never pile up across cases.
        LrtSpec s = small_spec();
        if (c.spec_edit) c.spec_edit(s);
        expect_malformed(decode_spec(s, c.field_edit));
    }
    // Payloads that stop at nothing, after three bytes, and after a fourth byte must all be
    // refused too.
    for (std::vector<uint8_t> p : {std::vector<uint8_t>{}, std::vector<uint8_t>{'L', 'R', 'T'},
                                   std::vector<uint8_t>{'L', 'R', 'T', 1}})
        expect_malformed(decode_sequence_stream(with_codec(p), nullptr));
}

TEST(LrTileCodec, truncated_and_flipped_payloads_never_crash) {
    const TileSet s = make_tile_set(10, 6);
    const auto stream = with_codec(test::encode_lrt(s.reads, s.plans));
    // The step grows as 1 + cut/16: every length up to 16, then sparser, for example 32 then 35. A
    // cut of 1 keeps only the codec byte.
    for (size_t cut = 1; cut < stream.size(); cut += 1 + cut / 16)
        expect_malformed(decode_sequence_stream(std::span(stream.data(), cut), nullptr));
    std::mt19937_64 rng(5);
    for (int k = 0; k < 600; ++k) {
        auto bad = stream;
        // Flips one to three bits, always at index 1 or later. The codec byte 4 survives, so the
        // tile decoder is always reached.
        for (int f = 0; f < 1 + k % 3; ++f) bad[1 + rng() % (bad.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        auto r = decode_sequence_stream(bad, nullptr);
        if (!r.ok()) {
            // A damaged payload may fail with any LrOverlap text, not only the single malformed
            // message.
            EXPECT_EQ(r.error().kind(), ErrorKind::LrOverlap);
        } else {
            uint64_t sum = 0;
            // Summed in 64 bits so that many uint32 lengths cannot wrap.
            for (uint32_t l : r->lengths) sum += l;
            EXPECT_EQ(sum, r->bases.size());
        }
    }
}

}  // namespace
