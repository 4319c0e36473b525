// Reorder read blocks, versions 2 (clustered), 3 (rescue) and 4 (global):
// real reads round-trip through the test planners, the consensus rules hold
// at their ties, every refusal carries its text, and damage never crashes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reorder/reorder.h"
#include "support/fastq.h"
#include "support/reorder_writer.h"
#include "support/seq_encoders.h"

namespace {

using zelk::ReferenceContigs;
using zelk::test::Bytes;
using zelk::test::put_varint;
using zelk::test::put_zigzag;
using zelk::test::RawReadBlock;

// Every refusal from the version 2, 3 and 4 decoders starts with this prefix. The tests compare
// whole strings, so a change to the prefix or to any detail text breaks them.
std::string clustered(const char* detail) { return std::string("malformed clustered stream: ") + detail; }

// The reads joined by '|', or the error text.
std::string run(const Bytes& block, const ReferenceContigs* ref = nullptr) {
    // The reference is only needed for version 4. Without it a version 4 block is refused, as the
    // Global test shows, and versions 2 and 3 are run here with none.
    auto r = zelk::decode_reorder_reads(block, ref);
    if (!r.ok()) return r.error().to_string();
    std::string out;
    // The first read gets no separator, so a block with zero reads yields the empty string. Empty
    // reads would also run together, so outputs are compared only where reads are non-empty.
    for (size_t i = 0; i < r->size(); ++i) out += (i ? "|" : "") + (*r)[i];
    return out;
}
// Hand-built blocks go through the same encoder as planner output, so every test exercises the
// real framing and section codecs.
std::string run(const RawReadBlock& b, const ReferenceContigs* ref = nullptr) {
    return run(zelk::test::encode_raw_read_block(b), ref);
}

// Contigs are concatenated into one base buffer plus a length list, and contig_offsets turns those
// into a ReferenceContigs. The result is unwrapped with value(), so callers pass only contigs that
// are meant to be accepted.
ReferenceContigs reference_of(const std::vector<std::string>& contigs) {
    std::vector<uint32_t> lens;
    std::vector<uint8_t> bases;
    for (const auto& c : contigs) {
        lens.push_back(static_cast<uint32_t>(c.size()));
        bases.insert(bases.end(), c.begin(), c.end());
    }
    return std::move(zelk::contig_offsets(lens, std::move(bases))).value();
}

// Only the bases are kept; the planners and decoder see no names or qualities.
std::vector<std::string> sequences(const std::vector<zelk::test::FastqRead>& reads) {
    std::vector<std::string> s;
    for (const auto& r : reads) s.push_back(r.sequence);
    return s;
}

// Joins the first n reads, stopping early if fewer exist. It builds a genome of real bases to
// sample from or to use as contigs.
std::string genome_of(const std::vector<zelk::test::FastqRead>& reads, size_t n) {
    std::string g;
    for (size_t i = 0; i < n && i < reads.size(); ++i) g += reads[i].sequence;
    return g;
}

// A failing ASSERT here returns from this helper only, but the enclosing test is still marked
// failed. Reads are checked one by one so a mismatch names its index.
void expect_round_trip(const RawReadBlock& raw, const std::vector<std::string>& reads,
                       const ReferenceContigs* ref = nullptr) {
    auto r = zelk::decode_reorder_reads(zelk::test::encode_raw_read_block(raw), ref);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) ASSERT_EQ((*r)[i], reads[i]) << "read " << i;
}

// ---- Round trips ----

struct Source {
    const char* name;
    std::vector<std::string> reads;
    // Used only by the version 4 branch, where it is split into contigs.
    std::string genome;
};

// Two sources are the raw reads with an unrelated genome. The other two are drawn from a 40-read
// genome, so the planners find templates and the path counters below can be checked.
std::vector<Source> sources() {
    const auto illumina = zelk::test::illumina_reads();
    const auto hiseq = zelk::test::hiseq_reads();
    std::vector<Source> s;
    s.push_back({"illumina", sequences(illumina), genome_of(illumina, 60)});
    s.push_back({"hiseq", sequences(hiseq), genome_of(hiseq, 60)});
    // Reads sampled along a genome made of real bases, sorted by position:
    // most of them land on a template.
    const std::string g = genome_of(illumina, 40);
    s.push_back({"sampled illumina", zelk::test::sampled_reads(g, 1500, 5), g});
    const std::string h = genome_of(hiseq, 40);
    s.push_back({"sampled hiseq", zelk::test::sampled_reads(h, 1000, 6), h});
    return s;
}

class ReadsRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(ReadsRoundTrip, round_trip_real_reads) {
    // 2 picks the clustered planner, 3 the rescue planner, and anything else the global planner
    // with a reference.
    const int version = GetParam();
    for (const Source& src : sources()) {
        SCOPED_TRACE(src.name);
        zelk::test::PlanStats st;
        if (version == 2) {
            expect_round_trip(zelk::test::plan_clustered(src.reads, &st), src.reads);
        } else if (version == 3) {
            expect_round_trip(zelk::test::plan_rescue(src.reads, &st), src.reads);
        } else {
            // The genome and a few real reads as contigs.
            std::vector<std::string> contigs = {src.genome.substr(0, src.genome.size() / 2),
                                                src.genome.substr(src.genome.size() / 2), src.reads[3]};
            // The same contigs go to the planner and, as a reference, to the decoder; a mismatch
            // would give different bases. src.reads[3] assumes at least four reads per source.
            const ReferenceContigs ref = reference_of(contigs);
            expect_round_trip(zelk::test::plan_global(src.reads, contigs, &st), src.reads, &ref);
        }
        // rfind at position 0 is a prefix test: only the sampled sources must show these counts.
        if (std::string(src.name).rfind("sampled", 0) == 0) {
            // The planners really took the aligned, substitution, tail and match paths.
            EXPECT_GT(st.aligned, src.reads.size() / 2);
            EXPECT_GT(st.substitutions, 0u);
            EXPECT_GT(st.tail_bytes, 0u);
            EXPECT_GT(st.copied_bytes, 0u);
            EXPECT_GT(st.matches, 0u);
        }
    }
}

// Test names become v2, v3 and v4.
INSTANTIATE_TEST_SUITE_P(Versions, ReadsRoundTrip, ::testing::Values(2, 3, 4),
                         [](const auto& i) { return "v" + std::to_string(i.param); });

TEST(ReadsRoundTrip, rescue_returns_to_older_contigs) {
    // Two genomes interleaved: a clustered block loses its cluster at every
    // switch, a rescue block goes back through a back-reference.
    const auto reads = zelk::test::illumina_reads(80);
    const auto a = zelk::test::sampled_reads(genome_of(reads, 20), 200, 1);
    // Genome b is built from reads 40 to 59, so it shares no reads with genome a, built from reads
    // 0 to 19.
    std::vector<zelk::test::FastqRead> rest(reads.begin() + 40, reads.end());
    const auto b = zelk::test::sampled_reads(genome_of(rest, 20), 200, 2);
    std::vector<std::string> mixed;
    // b is indexed with a's count, so both samples must be the same size.
    for (size_t i = 0; i < a.size(); ++i) {
        mixed.push_back(a[i]);
        mixed.push_back(b[i]);
    }
    zelk::test::PlanStats rescue, clustered_st;
    expect_round_trip(zelk::test::plan_rescue(mixed, &rescue), mixed);
    expect_round_trip(zelk::test::plan_clustered(mixed, &clustered_st), mixed);
    // Fewer novel reads means the rescue planner went back to an earlier contig where the
    // clustered one had to start afresh.
    EXPECT_LT(rescue.novel, clustered_st.novel);
}

// ---- Consensus profile ----

TEST(Profile, ties_go_to_the_lower_base) {
    zelk::ProfileEntry e;
    e.consensus = 'A';
    zelk::profile_add(e, 'A');
    zelk::profile_add(e, 'C');
    // Counts are indexed A=0, C=1, as these two checks show.
    EXPECT_EQ(e.counts[0], 1u);
    EXPECT_EQ(e.counts[1], 1u);
    EXPECT_EQ(e.consensus, 'A');
    // Lowercase is counted as its uppercase base, giving C two votes to A's one.
    zelk::profile_add(e, 'c');
    EXPECT_EQ(e.consensus, 'C');

    auto c = zelk::profile_from_sequence(std::vector<uint8_t>{'C'});
    zelk::profile_add(c[0], 'A');
    EXPECT_EQ(c[0].consensus, 'A');
    // Bytes other than a base leave the entry alone.
    zelk::profile_add(c[0], 'N');
    // The N changed no count: the total is still the two votes from C and A.
    EXPECT_EQ(c[0].counts[0] + c[0].counts[1] + c[0].counts[2] + c[0].counts[3], 2u);
}

TEST(Profile, from_sequence_keeps_non_bases_as_consensus) {
    // Bases are uppercased and counted once. A non-base is kept as the consensus byte with all
    // counts zero.
    auto p = zelk::profile_from_sequence(std::vector<uint8_t>{'a', 'N'});
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].consensus, 'A');
    EXPECT_EQ(p[0].counts[0], 1u);
    EXPECT_EQ(p[1].consensus, 'N');
    EXPECT_EQ(p[1].counts[0] + p[1].counts[1] + p[1].counts[2] + p[1].counts[3], 0u);
}

// ---- Hand-built blocks: the rules at their edges ----

RawReadBlock v2() {
    // Only the version is set; each test fills the streams it needs.
    RawReadBlock b;
    b.version = 2;
    return b;
}

TEST(Clustered, aligned_read_extends_the_consensus) {
    RawReadBlock b = v2();
    b.read_count = 4;
    // Op codes as these tests use them: 2 is a novel read, 1 a read aligned to the consensus, and
    // 0 repeats the previous read.
    b.ops = {2, 1, 0, 1};
    b.novel = {"ACGT"};
    put_zigzag(b.offsets, 0);
    // Length 6 on the 4-base consensus ACGT takes its last 2 bases from the tail read GG. Those
    // bases extend the consensus to ACGTGG, which the match then repeats.
    put_varint(b.lengths, 6);
    put_varint(b.sub_counts, 0);
    b.tail_reads = {"GG"};
    // The fourth read sits at offset 2 of the six-entry consensus ACGTGG.
    put_zigzag(b.offsets, 2);
    put_varint(b.lengths, 4);
    put_varint(b.sub_counts, 0);
    EXPECT_EQ(run(b), "ACGT|ACGTGG|ACGTGG|GTGG");
}

TEST(Clustered, aligned_read_before_any_novel_read_uses_an_empty_template) {
    RawReadBlock b = v2();
    b.read_count = 2;
    b.ops = {1, 1};
    // No novel read precedes, so the template is empty. All 3 bases at offset 0 come from the tail
    // read TTG, which becomes the consensus.
    put_zigzag(b.offsets, 0);
    put_varint(b.lengths, 3);
    put_varint(b.sub_counts, 0);
    b.tail_reads = {"TTG"};
    put_zigzag(b.offsets, 1);  // offset 1 on the consensus TTG
    put_varint(b.lengths, 2);
    put_varint(b.sub_counts, 0);
    EXPECT_EQ(run(b), "TTG|TG");

    RawReadBlock past = v2();
    past.read_count = 1;
    past.ops = {1};
    // Offset 1 is past the empty template's end. It is refused even though a tail read could
    // supply the bases. An offset equal to the length is accepted, as the Global and Limits tests
    // show.
    put_zigzag(past.offsets, 1);
    put_varint(past.lengths, 1);
    put_varint(past.sub_counts, 0);
    past.tail_reads = {"A"};
    EXPECT_EQ(run(past), clustered("contig offset past reference"));
}

TEST(Clustered, substitutions_are_running_sums_and_later_bytes_win) {
    RawReadBlock b = v2();
    b.read_count = 2;
    b.ops = {2, 1};
    b.novel = {"GGG"};
    put_zigzag(b.offsets, 0);
    put_varint(b.lengths, 3);
    put_varint(b.sub_counts, 2);
    // Positions are running sums: 1, then 1+0=1. Both substitutions hit position 1, and the later
    // byte C wins over A, turning GGG into GCG.
    put_varint(b.sub_positions, 1);
    put_varint(b.sub_positions, 0);
    b.sub_bytes = {'A', 'C'};
    EXPECT_EQ(run(b), "GGG|GCG");
}

TEST(Clustered, consensus_follows_the_majority) {
    // Three reads vote at position 1: G (novel), T, T; a fourth read copies T.
    RawReadBlock b = v2();
    b.read_count = 4;
    b.ops = {2, 1, 1, 1};
    b.novel = {"AGA"};
    for (int i = 0; i < 3; ++i) {
        put_zigzag(b.offsets, 0);
        put_varint(b.lengths, 3);
    }
    // The second and third reads each carry one substitution, T at position 1. The fourth carries
    // none, so it copies whatever the consensus holds.
    put_varint(b.sub_counts, 1);
    put_varint(b.sub_positions, 1);
    put_varint(b.sub_counts, 1);
    put_varint(b.sub_positions, 1);
    put_varint(b.sub_counts, 0);
    b.sub_bytes = {'T', 'T'};
    // After the second read G and T tie (G wins); the third makes T the majority.
    EXPECT_EQ(run(b), "AGA|ATA|ATA|ATA");
}

RawReadBlock two_contig_rescue(uint64_t backref) {
    // Two novel reads each open a contig, AAAA then CCCC. The aligned read picks one by a
    // back-reference and reads 2 bases from offset 1.
    RawReadBlock b;
    b.version = 3;
    b.read_count = 3;
    b.ops = {2, 2, 1};
    b.novel = {"AAAA", "CCCC"};
    put_varint(b.selectors, backref);
    put_zigzag(b.offsets, 1);
    put_varint(b.lengths, 2);
    put_varint(b.sub_counts, 0);
    return b;
}

TEST(Rescue, back_references_count_from_the_newest_contig) {
    EXPECT_EQ(run(two_contig_rescue(0)), "AAAA|CCCC|CC");
    EXPECT_EQ(run(two_contig_rescue(1)), "AAAA|CCCC|AA");
    // With two contigs, back-references 0 and 1 are the only valid ones. UINT64_MAX is refused the
    // same way rather than wrapping.
    EXPECT_EQ(run(two_contig_rescue(2)), clustered("contig back-reference out of range"));
    EXPECT_EQ(run(two_contig_rescue(UINT64_MAX)), clustered("contig back-reference out of range"));
}

TEST(Rescue, offsets_are_relative_to_the_contigs_last_offset) {
    RawReadBlock b = two_contig_rescue(1);
    b.read_count = 4;
    b.ops.push_back(1);
    put_varint(b.selectors, 1);
    // The first aligned read left offset 1 on AAAA. -1 gives offset 0, and length 4 yields AAAA.
    put_zigzag(b.offsets, -1);  // back from offset 1 to 0 on the first contig
    put_varint(b.lengths, 4);
    put_varint(b.sub_counts, 0);
    EXPECT_EQ(run(b), "AAAA|CCCC|AA|AAAA");
    RawReadBlock neg = two_contig_rescue(1);
    neg.read_count = 4;
    neg.ops.push_back(1);
    put_varint(neg.selectors, 1);
    // 1 - 2 = -1, which is refused as a negative offset.
    put_zigzag(neg.offsets, -2);
    put_varint(neg.lengths, 1);
    put_varint(neg.sub_counts, 0);
    EXPECT_EQ(run(neg), clustered("bad contig offset"));
}

// In version 4 the selector is a signed zigzag delta on the contig id, where version 3 used an
// unsigned back-reference.
RawReadBlock v4_one(int64_t id_delta, int64_t off_delta, uint64_t len) {
    RawReadBlock b;
    b.version = 4;
    b.read_count = 1;
    b.ops = {1};
    put_zigzag(b.selectors, id_delta);
    put_zigzag(b.offsets, off_delta);
    put_varint(b.lengths, len);
    put_varint(b.sub_counts, 0);
    return b;
}

TEST(Global, contig_ids_and_offsets) {
    const ReferenceContigs ref = reference_of({"ACGTACGT", "TTTTGGGG"});
    // Id 0+1 = 1 and offset 4 on TTTTGGGG gives GGGG.
    EXPECT_EQ(run(v4_one(1, 4, 4), &ref), "GGGG");
    RawReadBlock tail = v4_one(0, 6, 4);
    // Offset 6 on ACGTACGT leaves only GT, so the other 2 bases come from the tail.
    tail.tail = {'N', 'N'};
    EXPECT_EQ(run(tail, &ref), "GTNN");
    // The id goes to -1 and is refused. The next check gives id 2, past the two contigs.
    EXPECT_EQ(run(v4_one(-1, 0, 1), &ref), clustered("bad contig id"));
    EXPECT_EQ(run(v4_one(2, 0, 1), &ref), clustered("contig id out of range"));
    EXPECT_EQ(run(v4_one(0, -1, 1), &ref), clustered("bad contig offset"));
    // Offset 9 is past the 8-base contig; offset 8 would be allowed.
    EXPECT_EQ(run(v4_one(0, 9, 1), &ref), clustered("contig offset past reference"));
    // A second read on the same contig starts from the first one's offset;
    // another contig has its own last offset.
    RawReadBlock b = v4_one(1, 2, 2);
    b.read_count = 3;
    b.ops = {1, 1, 1};
    put_zigzag(b.selectors, 0);
    put_zigzag(b.offsets, 2);
    put_varint(b.lengths, 2);
    put_varint(b.sub_counts, 0);
    put_zigzag(b.selectors, -1);
    put_zigzag(b.offsets, 1);
    put_varint(b.lengths, 3);
    put_varint(b.sub_counts, 0);
    EXPECT_EQ(run(b, &ref), "TT|GG|CGT");
    // Novel is not an op of version 4.
    RawReadBlock novel = v4_one(0, 0, 1);
    novel.ops = {2};
    EXPECT_EQ(run(novel, &ref), clustered("unknown op"));
    // Version 4 needs the reference.
    EXPECT_EQ(run(v4_one(0, 0, 1)), clustered("version-4 block without reference"));
}

TEST(Limits, read_length_bound_is_inclusive) {
    const ReferenceContigs ref = reference_of({"ACGT"});
    // 16777216 is 2^24 and is accepted. Offset 4 on ACGT leaves no reference bases, so the tail
    // supplies every byte.
    RawReadBlock ok = v4_one(0, 4, 16777216);
    ok.tail.assign(16777216, 'A');
    auto r = zelk::decode_reorder_reads(zelk::test::encode_raw_read_block(ok), &ref);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)[0].size(), 16777216u);
    EXPECT_EQ(run(v4_one(0, 4, 16777217), &ref), clustered("read length implausibly large"));
    // The buffer allocator applies the same bound and the same text as the decoder.
    auto buf = zelk::new_read_buffer(16777217);
    ASSERT_FALSE(buf.ok());
    EXPECT_EQ(buf.error().to_string(), clustered("read length implausibly large"));
}

TEST(Limits, reconstructed_output_is_bounded) {
    // One 16 MiB read repeated: the 17th copy passes 256 MiB.
    const ReferenceContigs ref = reference_of({"ACGT"});
    RawReadBlock b = v4_one(0, 4, 16777216);
    b.tail.assign(16777216, 'C');
    b.read_count = 17;
    // The new ops are 0, so one aligned read is followed by 16 matches. 17 × 2^24 = 285212672 is
    // past 268435456.
    b.ops.resize(17, 0);
    EXPECT_EQ(run(b, &ref), clustered("reconstructed output exceeds decode limit"));
    // 16 × 2^24 = 268435456 exactly, so this bound is inclusive as well.
    b.read_count = 16;
    b.ops.resize(16);
    auto r = zelk::decode_reorder_reads(zelk::test::encode_raw_read_block(b), &ref);
    EXPECT_TRUE(r.ok());
}

TEST(Limits, tail_exhaustion_names_the_version) {
    RawReadBlock b = v2();
    b.read_count = 1;
    b.ops = {1};
    put_zigzag(b.offsets, 0);
    put_varint(b.lengths, 3);
    put_varint(b.sub_counts, 0);
    // The read needs 3 bases past an empty template but the tail read has 2. Versions 2 and 3 call
    // this a novel underrun; version 4 calls it a tail underrun.
    b.tail_reads = {"AC"};
    EXPECT_EQ(run(b), clustered("novel underrun"));
    RawReadBlock r3 = two_contig_rescue(0);
    r3.lengths.clear();
    // Offset 1 on CCCC supplies 3 bases, so 3 more are needed with no tail to give them.
    put_varint(r3.lengths, 6);  // 3 past the end of CCCC, no tail
    EXPECT_EQ(run(r3), clustered("novel underrun"));
    const ReferenceContigs ref = reference_of({"ACGT"});
    // Offset 2 on ACGT gives 2 bases; the third must come from an empty tail.
    EXPECT_EQ(run(v4_one(0, 2, 3), &ref), clustered("tail underrun"));
}

TEST(Errors, every_refusal_reports_its_text) {
    struct Case {
        const char* name;
        RawReadBlock block;
        std::string want;
    };
    std::vector<Case> cases;
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2};
        b.novel = {"A"};
        // Two reads are declared but only one op is present.
        cases.push_back({"op underrun", b, clustered("op underrun")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 1;
        b.ops = {0};
        // A repeat needs a previous read, so op 0 cannot come first.
        cases.push_back({"match first", b, clustered("MATCH with no previous")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 1;
        b.ops = {3};
        cases.push_back({"unknown op", b, clustered("unknown op")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 2};
        b.novel = {"A"};
        // The second novel op finds no novel read left.
        cases.push_back({"no novel read left", b, clustered("lit len underrun")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 1};
        b.novel = {"ACG"};
        // An empty offset stream is reported as a varint that never ends.
        cases.push_back({"offset missing", b, clustered("varint too long")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 1};
        b.novel = {"ACG"};
        put_zigzag(b.offsets, -1);
        put_varint(b.lengths, 1);
        put_varint(b.sub_counts, 0);
        cases.push_back({"negative offset", b, clustered("bad contig offset")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 1};
        b.novel = {"ACG"};
        put_zigzag(b.offsets, 0);
        put_varint(b.lengths, 3);
        put_varint(b.sub_counts, 2);
        put_varint(b.sub_positions, 0);
        put_varint(b.sub_positions, 0);
        b.sub_bytes = {'T'};
        // Two substitutions but only one substitution byte.
        cases.push_back({"subs underrun", b, clustered("subs underrun")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 1};
        b.novel = {"ACG"};
        put_zigzag(b.offsets, 0);
        put_varint(b.lengths, 3);
        put_varint(b.sub_counts, 1);
        put_varint(b.sub_positions, 3);
        b.sub_bytes = {'T'};
        // A length-3 read has positions 0 to 2.
        cases.push_back({"subst past read", b, clustered("mismatch position out of range")});
    }
    {
        RawReadBlock b = v2();
        b.read_count = 2;
        b.ops = {2, 1};
        b.novel = {"ACG"};
        put_zigzag(b.offsets, 0);
        put_varint(b.lengths, 3);
        put_varint(b.sub_counts, 2);
        put_varint(b.sub_positions, 1);
        put_varint(b.sub_positions, UINT64_MAX);  // wraps back to 0
        b.sub_bytes = {'T', 'T'};
        // 1 + UINT64_MAX wraps to 0, so T is written at 1 and then at 0, turning ACG into TTG.
        cases.push_back({"positions wrap modulo 2^64", b, "ACG|TTG"});
    }
    for (const Case& c : cases) EXPECT_EQ(run(c.block), c.want) << c.name;
}

TEST(Errors, header_and_framing) {
    // With no bytes at all there is no version byte, which is reported as an unsupported version.
    EXPECT_EQ(run(Bytes{}), clustered("unsupported version"));
    EXPECT_EQ(run(Bytes{5, 0}), clustered("unsupported version"));
    // The read count's varint sets its continuation bit and then the block ends.
    EXPECT_EQ(run(Bytes{2, 0x80}), clustered("varint too long"));
    Bytes big{2};
    // 67108865 is 2^26 + 1, one past the read count limit.
    put_varint(big, 67108865);
    EXPECT_EQ(run(big), clustered("read count exceeds decode limit"));
    RawReadBlock empty = v2();
    auto sections = zelk::test::coded_sections(empty);
    // A section length cut short, then a section past the end of the block.
    Bytes framed = zelk::test::frame_read_block(2, 0, sections);
    // Version 2 and count 0, then a section length cut off mid-varint.
    Bytes cut{2, 0, 0x80};
    EXPECT_EQ(run(cut), clustered("varint too long"));
    Bytes past = framed;
    past.pop_back();
    // Dropping the last byte leaves the final section shorter than its framed length.
    EXPECT_EQ(run(past), clustered("truncated"));
    // read_count 0: no reads, but every section is still decoded.
    EXPECT_EQ(run(framed), "");
    auto bad_rans = sections;
    // Section 2 is rANS-coded; its error passes through with the rANS prefix, not the clustered
    // one.
    bad_rans[2] = Bytes{9};
    EXPECT_EQ(run(zelk::test::frame_read_block(2, 0, bad_rans)), "malformed rANS stream: truncated stream");
    auto bad_cm = sections;
    // Section 7 is a sequence-codec section whose first byte is its version; its error also keeps
    // its own prefix.
    bad_cm[7][0] = 9;
    EXPECT_EQ(run(zelk::test::frame_read_block(2, 0, bad_cm)), "malformed sequence stream: unsupported version");
    // rANS sections are held to their bounds: more ops than reads.
    RawReadBlock many = v2();
    many.read_count = 1;
    // The rANS sections are bounded by the read count, so two ops for one read fail inside rANS
    // before the read decoder runs.
    many.ops = {2, 2};
    many.novel = {"A"};
    EXPECT_EQ(run(many), "malformed rANS stream: rANS output length exceeds caller bound");
    // Bytes after the last section are not looked at.
    Bytes trailing = framed;
    trailing.push_back(0x42);
    EXPECT_EQ(run(trailing), "");
}

TEST(Errors, error_kinds_carry_the_codec_error) {
    auto r = zelk::decode_reorder_reads(Bytes{}, nullptr);
    ASSERT_FALSE(r.ok());
    // Converting to ArchiveError maps a malformed reorder error to the ClusteredStream kind.
    EXPECT_EQ(r.error().kind, zelk::ReorderError::Kind::Malformed);
    zelk::ArchiveError a(r.error());
    EXPECT_EQ(a.kind(), zelk::ErrorKind::ClusteredStream);
}

TEST(ReadsFuzz, truncated_and_flipped_blocks_never_crash) {
    const auto reads = zelk::test::illumina_reads(200);
    const std::string g = genome_of(reads, 10);
    const auto sampled = zelk::test::sampled_reads(g, 150, 9);
    std::vector<std::string> contigs = {g};
    const ReferenceContigs ref = reference_of(contigs);
    // A fixed seed makes every flip reproducible when a crash is found.
    std::mt19937 rng(17);
    for (Bytes s : {zelk::test::encode_raw_read_block(zelk::test::plan_clustered(sampled)),
                    zelk::test::encode_raw_read_block(zelk::test::plan_rescue(sampled)),
                    zelk::test::encode_raw_read_block(zelk::test::plan_global(sampled, contigs))}) {
        // The step of 1 + size/101 keeps each block to about a hundred prefixes whatever its size.
        for (size_t cut = 0; cut < s.size(); cut += 1 + s.size() / 101) {
            Bytes t(s.begin(), s.begin() + cut);
            (void)zelk::decode_reorder_reads(t, &ref);
        }
        for (int i = 0; i < 300; ++i) {
            Bytes t = s;
            const int flips = 1 + rng() % 3;
            // XOR with 1 to 255 always changes the chosen byte; 0 would leave it as it was.
            // Results are discarded because only crashes matter here.
            for (int k = 0; k < flips; ++k) t[rng() % t.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            (void)zelk::decode_reorder_reads(t, &ref);
        }
    }
}

}  // namespace
