// Platform detection and the size models of the estimate: name shapes and
// their vote, the long-read quality fallback, entropies computed by hand,
// binning, the repeat model, the path choice at mean length 500/501, thread
// independence, and whole estimates of real reads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/estimate/estimate.h"
#include "support/fastq.h"
#include "tokenizer/names.h"

namespace zelk {
namespace {

// Builds a sample by concatenating names with end offsets, naming unnamed reads r0, r1 and so on.
// Qualities are added only where given. raw_bytes grows by name + 2 × bases + 6 per read, so "r0"
// with 4 bases adds 16. exhausted is set to true.
FastqSample make_sample(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                        const std::vector<std::string>& quals) {
    FastqSample s;
    for (size_t i = 0; i < seqs.size(); ++i) {
        s.names += names.empty() ? "r" + std::to_string(i) : names[i];
        s.name_ends.push_back(static_cast<uint32_t>(s.names.size()));
        s.lengths.push_back(static_cast<uint32_t>(seqs[i].size()));
        s.sequence.insert(s.sequence.end(), seqs[i].begin(), seqs[i].end());
        if (i < quals.size()) s.quality.insert(s.quality.end(), quals[i].begin(), quals[i].end());
        s.raw_bytes += s.name(i).size() + 2 * seqs[i].size() + 6;
    }
    s.exhausted = true;
    return s;
}

// Splits test reads into parallel name, sequence and quality lists for make_sample.
FastqSample sample_from_reads(const std::vector<test::FastqRead>& reads) {
    std::vector<std::string> n, q, sq;
    for (const auto& r : reads) {
        n.push_back(r.name);
        sq.push_back(r.sequence);
        q.push_back(r.quality);
    }
    return make_sample(n, sq, q);
}

// ---- Platform ----------------------------------------------------------------

struct NameCase {
    const char* name;
    Platform platform;
};

class PlatformVote : public testing::TestWithParam<NameCase> {};

// Each listed name alone must vote for its platform, or Unknown when its shape is off by one
// detail.
TEST_P(PlatformVote, single_name_votes_its_platform) {
    std::vector<std::string_view> names = {GetParam().name};
    EXPECT_EQ(platform_from_names(names), GetParam().platform) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PlatformVote,
    testing::Values(NameCase{"A00123:8:H5KJ3DSXY:1:1101:1000:2000", Platform::Illumina},
                    NameCase{"HWUSI-EAS100R:6:73:941:1973#0/1", Platform::Illumina},
                    NameCase{"A00123:8:H5KJ3DSXY:1:1101:1000:2000 1:N:0:ACGT", Platform::Illumina},
                    NameCase{"a:b:c:1:", Platform::Unknown},  // last field empty
                    NameCase{"a:b:c:x:1", Platform::Unknown},
                    NameCase{"a:b:1:2", Platform::Unknown},  // four fields
                    NameCase{"m64011_190830_220126/1/ccs", Platform::PacBio},
                    NameCase{"m64011_190830_220126/12/0_100", Platform::PacBio},
                    NameCase{"mabc/1/ccs", Platform::Unknown},  // movie without a digit
                    NameCase{"m6/x1/ccs", Platform::Unknown},
                    NameCase{"V300012345L1C001R0010000001/1", Platform::MgiBgi},
                    NameCase{"E100001234L1C001R0010000001", Platform::MgiBgi},
                    NameCase{"ABCD300012345L1C001R0010000001", Platform::Unknown},  // four letters
                    NameCase{"V300012345L1C001", Platform::Unknown},                // no R after L
                    NameCase{"/1", Platform::Unknown},
                    NameCase{"0f3c1a2e-1b2c-4d5e-8f90-a1b2c3d4e5f6", Platform::Nanopore},
                    NameCase{"0F3C1A2E-1B2C-4D5E-8F90-A1B2C3D4E5F6 x", Platform::Nanopore},
                    NameCase{"0f3c1a2e-1b2c-4d5e-8f90-a1b2c3d4e5fg", Platform::Unknown},
                    NameCase{"read1 runid=abc", Platform::Nanopore},
                    NameCase{"read1 batch=1 ch=12", Platform::Nanopore},
                    NameCase{"read1 epoch=12", Platform::Nanopore},  // "ch=" inside a longer key
                    NameCase{"read1", Platform::Unknown}, NameCase{"", Platform::Unknown}));

// Most votes wins, and names of no shape do not beat a real platform (two MgiBgi against two
// junk). Ties resolve Illumina over Nanopore, Illumina over PacBio and PacBio over MgiBgi.
TEST(Platform, vote_ties_and_order) {
    const std::string ill = "A00123:8:H5KJ3DSXY:1:1101:1000:2000";
    const std::string nano = "x runid=1";
    const std::string pac = "m64011_190830_220126/1/ccs";
    const std::string mgi = "V300012345L1C001R0010000001/1";
    auto vote = [](std::vector<std::string> v) {
        std::vector<std::string_view> views(v.begin(), v.end());
        return platform_from_names(views);
    };
    EXPECT_EQ(vote({ill, ill, nano, nano}), Platform::Illumina);
    EXPECT_EQ(vote({ill, nano, nano}), Platform::Nanopore);
    EXPECT_EQ(vote({ill, pac}), Platform::Illumina);
    EXPECT_EQ(vote({pac, pac, nano}), Platform::PacBio);
    EXPECT_EQ(vote({mgi, pac}), Platform::PacBio);
    EXPECT_EQ(vote({mgi, mgi, pac, "junk", "junk"}), Platform::MgiBgi);
    EXPECT_EQ(vote({}), Platform::Unknown);
}

TEST(Platform, long_reads_without_name_shape_use_mean_quality) {
    struct Case {
        size_t length;
        char quality;
        Platform want;
    };
    // With no name shape, reads longer than 500 bases fall back on mean quality. Q32 and Q35 give
    // PacBio, Q20 and Q28 give Nanopore, and Q30 gives Unknown. Byte 5, below '!', counts as
    // Nanopore. Reads of 150 or 500 bases stay Unknown.
    const Case cases[] = {
        {1000, '!' + 35, Platform::PacBio}, {1000, '!' + 32, Platform::PacBio},  {1000, '!' + 20, Platform::Nanopore},
        {1000, '!' + 28, Platform::Nanopore}, {1000, '!' + 30, Platform::Unknown}, {150, '!' + 35, Platform::Unknown},
        {500, '!' + 20, Platform::Unknown},   {501, '!' + 20, Platform::Nanopore}, {1000, 5, Platform::Nanopore},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seqs(4, std::string(c.length, 'A'));
        std::vector<std::string> quals(4, std::string(c.length, c.quality));
        FastqSample s = make_sample({}, seqs, quals);
        EXPECT_EQ(detect_platform(PLATFORM_DETECT, s), c.want) << c.length << " " << int(c.quality);
    }
    // No quality bytes at all: nothing to decide from.
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, make_sample({}, {std::string(1000, 'A')}, {})), Platform::Unknown);
    // Both a sample without quality bytes and an empty sample give Unknown.
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, FastqSample{}), Platform::Unknown);
}

TEST(Platform, preset_wins_and_only_sixteen_reads_count) {
    std::vector<std::string> names(17, "x runid=1");
    std::vector<std::string> seqs(17, "ACGT");
    FastqSample nano = make_sample(names, seqs, seqs);
    // A preset platform is returned as is, even against 17 clearly Nanopore names.
    EXPECT_EQ(detect_platform(static_cast<uint8_t>(Platform::Illumina), nano), Platform::Illumina);
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, nano), Platform::Nanopore);

    // The Illumina name is the 17th read, so it falls outside the first 16 that vote and the
    // result stays Unknown.
    std::vector<std::string> mixed(16, "unshaped");
    mixed.push_back("A00123:8:H5KJ3DSXY:1:1101:1000:2000");
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, make_sample(mixed, seqs, seqs)), Platform::Unknown);
}

TEST(Platform, real_reads_are_recognised) {
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, sample_from_reads(test::illumina_reads(100))), Platform::Illumina);
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, sample_from_reads(test::hiseq_reads(100))), Platform::Illumina);
    EXPECT_EQ(detect_platform(PLATFORM_DETECT, sample_from_reads(test::nanopore_reads(100))), Platform::Nanopore);
}

// ---- Entropy -----------------------------------------------------------------

std::span<const uint8_t> span_of(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Entropy, base_contexts_match_hand_counts) {
    // k = 1, read "AC": context A (start padding) holds one A and one C: 2 bits.
    std::vector<uint32_t> len = {2};
    EXPECT_DOUBLE_EQ(base_context_entropy(len, span_of("AC"), 1).bits, 2.0);
    // Lowercase bases count the same as uppercase ones.
    EXPECT_DOUBLE_EQ(base_context_entropy(len, span_of("ac"), 1).bits, 2.0);
    // "AAAA": every count in one cell: 0 bits.
    std::vector<uint32_t> four = {4};
    EXPECT_DOUBLE_EQ(base_context_entropy(four, span_of("AAAA"), 2).bits, 0.0);
    // Non-ACGT bytes: 8 bits each, context unchanged: "ANC" counts like "AC".
    std::vector<uint32_t> three = {3};
    BaseEntropy e = base_context_entropy(three, span_of("ANC"), 1);
    EXPECT_DOUBLE_EQ(e.bits, 2.0 + 8.0);
    EXPECT_EQ(e.non_acgt, 1u);
    // Contexts restart at each read: two reads "C","C" both count in context A.
    std::vector<uint32_t> ones = {1, 1};
    // Each read restarts from the padding context, so both C's land in the same cell.
    EXPECT_DOUBLE_EQ(base_context_entropy(ones, span_of("CC"), 1).bits, 0.0);
    // Only N: 8 bits per base.
    std::vector<uint32_t> n100 = {100};
    e = base_context_entropy(n100, span_of(std::string(100, 'N')), 8);
    EXPECT_DOUBLE_EQ(e.bits, 800.0);
    EXPECT_EQ(e.non_acgt, 100u);
}

TEST(Entropy, quality_contexts_and_binning) {
    std::vector<uint32_t> len = {4};
    // Lossless "IIJJ": ctx0:{I}, ctxI:{I,J}, ctxJ:{J} -> 2 bits.
    EXPECT_DOUBLE_EQ(quality_context_entropy(len, span_of("IIJJ"), QualityBinning::Lossless), 2.0);
    // Bin2 maps Phred 40 and 41 to 37: all one symbol, 0 bits.
    EXPECT_DOUBLE_EQ(quality_context_entropy(len, span_of("IIJJ"), QualityBinning::Bin2), 0.0);
    // Bytes below '!': their own symbols when lossless, Phred 0 when binned.
    std::string low = {'\x05', '\x06', '\x05', '\x05'};
    EXPECT_GT(quality_context_entropy(len, span_of(low), QualityBinning::Lossless), 0.0);
    // Binned, the low bytes all become Phred 0, a single symbol worth 0 bits.
    EXPECT_DOUBLE_EQ(quality_context_entropy(len, span_of(low), QualityBinning::Bin8), 0.0);
    // Fewer quality bytes than bases: only what is there is counted.
    std::vector<uint32_t> two = {4, 4};
    // Two reads of 4 bases but only 4 quality bytes: only the first read is scored, giving the
    // same 2 bits.
    EXPECT_DOUBLE_EQ(quality_context_entropy(two, span_of("IIJJ"), QualityBinning::Lossless), 2.0);
    EXPECT_DOUBLE_EQ(quality_context_entropy(two, span_of(""), QualityBinning::Lossless), 0.0);
}

TEST(Entropy, bin_quality_score_table) {
    struct Case {
        QualityBinning b;
        uint8_t q, want;
    };
    const Case cases[] = {
        {QualityBinning::Lossless, 77, 77}, {QualityBinning::Bin8, 0, 0},   {QualityBinning::Bin8, 1, 1},
        {QualityBinning::Bin8, 2, 6},       {QualityBinning::Bin8, 10, 15}, {QualityBinning::Bin8, 24, 22},
        {QualityBinning::Bin8, 25, 27},     {QualityBinning::Bin8, 34, 33}, {QualityBinning::Bin8, 39, 37},
        {QualityBinning::Bin8, 40, 40},     {QualityBinning::Bin4, 2, 2},   {QualityBinning::Bin4, 3, 12},
        {QualityBinning::Bin4, 18, 24},     {QualityBinning::Bin4, 30, 40}, {QualityBinning::Bin2, 24, 15},
        {QualityBinning::Bin2, 25, 37},     {QualityBinning::Ont, 6, 3},    {QualityBinning::Ont, 13, 10},
        {QualityBinning::Ont, 25, 18},      {QualityBinning::Ont, 93, 35},  {QualityBinning::Hifi, 92, 35},
        {QualityBinning::Hifi, 93, 93},     {QualityBinning::Hifi, 200, 93},
    };
    // Each table row fixes one binning result. Lossless passes the score through, and Hifi caps
    // anything above 93 at 93.
    for (const Case& c : cases) EXPECT_EQ(bin_quality_score(c.b, c.q), c.want) << int(c.b) << " " << int(c.q);
}

TEST(Entropy, kmer_duplicates) {
    EXPECT_EQ(kmer_duplicate_fraction({}), 0.0);
    // Of the four hashes, two repeat an earlier value (2 distinct out of 4), giving 0.5.
    EXPECT_DOUBLE_EQ(kmer_duplicate_fraction({5, 1, 5, 5}), 0.5);
    // No run of 15 bases: nothing collected.
    std::string gappy;
    // Each 14-base run is cut by an N, so no 15-base k-mer exists.
    for (int i = 0; i < 100; ++i) gappy += "ACGTACGTACGTAC" + std::string(1, 'N');
    std::vector<uint32_t> len = {static_cast<uint32_t>(gappy.size())};
    EXPECT_TRUE(sample_kmer_hashes(len, span_of(gappy)).empty());
    // Every collected hash passes the sampling threshold.
    const auto reads = test::nanopore_reads(20);
    FastqSample s = sample_from_reads(reads);
    auto hashes = sample_kmer_hashes(s.lengths, s.sequence);
    ASSERT_FALSE(hashes.empty());
    for (uint64_t h : hashes) EXPECT_LE(h, KMER_SAMPLE_MAX);
    // Roughly one k-mer in 64.
    EXPECT_LT(hashes.size(), s.sequence.size() / 16);
}

// Compares doubles with exact equality across 1, 3 and 8 TBB threads, so every reduction must add
// in a fixed order.
TEST(Entropy, totals_do_not_depend_on_thread_count) {
    FastqSample s = sample_from_reads(test::illumina_reads());
    FastqSample l = sample_from_reads(test::nanopore_reads());
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        std::vector<double> out;
        arena.execute([&] {
            out.push_back(base_context_entropy(s.lengths, s.sequence, 8).bits);
            out.push_back(quality_context_entropy(s.lengths, s.quality, QualityBinning::Bin4));
            auto sb = estimate_seq_qual_bits(l, 8, Platform::Nanopore, QualityBinning::Lossless);
            out.push_back(sb.sequence);
            out.push_back(sb.quality);
            out.push_back(static_cast<double>(sample_kmer_hashes(l.lengths, l.sequence).size()));
        });
        return out;
    };
    EXPECT_EQ(run(1), run(3));
    EXPECT_EQ(run(1), run(8));
}

// ---- Sequence path -------------------------------------------------------------

TEST(SeqModel, mean_length_picks_short_or_long_path) {
    // Random-ish bases from a fixed generator.
    uint32_t x = 12345;
    // A fixed linear congruential generator gives base sequences that are the same on every run.
    auto bases = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245 + 12345;
            s += "ACGT"[(x >> 16) & 3];
        }
        return s;
    };
    // A mean length of 500 takes the short path, 0.86 × context entropy. At 501 the long path
    // blends a repeat cost of 0.2 bits per base for the duplicate fraction with the per-base
    // entropy for the rest.
    for (size_t len : {size_t{500}, size_t{501}}) {
        std::vector<std::string> seqs = {bases(len), bases(len)};
        FastqSample s = make_sample({}, seqs, seqs);
        BaseEntropy e = base_context_entropy(s.lengths, s.sequence, 8);
        SeqQualBits b = estimate_seq_qual_bits(s, 8, Platform::Unknown, QualityBinning::Lossless);
        if (len == 500) {
            EXPECT_DOUBLE_EQ(b.sequence, 0.86 * e.bits);
        } else {
            // No repeated k-mers: the blend is the entropy itself.
            double h = e.bits / static_cast<double>(s.sequence.size());
            double dup = kmer_duplicate_fraction(sample_kmer_hashes(s.lengths, s.sequence));
            EXPECT_DOUBLE_EQ(b.sequence, (0.2 * dup + (1 - dup) * h) * static_cast<double>(s.sequence.size()));
        }
    }
    // Only N, short reads: 0.86 x 8 bits per base.
    FastqSample n = make_sample({}, {std::string(150, 'N')}, {std::string(150, 'I')});
    // All-N short reads cost 8 bits per base, so the estimate is 0.86 × 8 × 150 = 1032 bits.
    EXPECT_DOUBLE_EQ(estimate_seq_qual_bits(n, 8, Platform::Illumina, QualityBinning::Lossless).sequence,
                     0.86 * 8 * 150);
}

TEST(SeqModel, repeated_long_reads_approach_the_repeat_cost) {
    const auto read = test::nanopore_reads(1)[0];
    // Fifty copies of one read make nearly every sampled k-mer a duplicate, so bits per base fall
    // toward the repeat cost.
    std::vector<std::string> seqs(50, read.sequence), quals(50, read.quality);
    FastqSample s = make_sample({}, seqs, quals);
    double per_base = estimate_seq_qual_bits(s, 8, Platform::PacBio, QualityBinning::Lossless).sequence /
                      static_cast<double>(s.sequence.size());
    EXPECT_NEAR(per_base, 0.07, 0.1);
    // The debug line prints dup and H_k to 4 decimals (0.12345 becomes 0.1235) and R to 2.
    EXPECT_EQ(estimate_debug_line(Platform::MgiBgi, 1234, 0.12345, 1.98766, 0.2, 1.7),
              "[est dbg] long-read seq: platform=MgiBgi bases=1234 dup=0.1235 H_k=1.9877 R=0.20 -> "
              "blended=1.7000 b/base\n");
}

// ---- Whole estimates -----------------------------------------------------------

TEST(Estimate, byte_conversion_saturates) {
    // Bytes are the bits times the factor, divided by 8 and rounded up, so 17 bits give 3 bytes.
    // Negative or NaN input gives 0, and 1e30 saturates at UINT64_MAX.
    EXPECT_EQ(bits_to_bytes(0, 1), 0u);
    EXPECT_EQ(bits_to_bytes(1, 1), 1u);
    EXPECT_EQ(bits_to_bytes(16, 1), 2u);
    EXPECT_EQ(bits_to_bytes(17, 1), 3u);
    EXPECT_EQ(bits_to_bytes(80, 0.95), 10u);  // 9.5 rounds up
    EXPECT_EQ(bits_to_bytes(-5, 1), 0u);
    EXPECT_EQ(bits_to_bytes(std::nan(""), 1), 0u);
    EXPECT_EQ(bits_to_bytes(1e30, 1), UINT64_MAX);
}

TEST(Estimate, options) {
    // Context order is 6 at level 0, 7 at level 1 and 8 from level 2 on, including level 255.
    const unsigned orders[] = {6, 7, 8, 8, 8, 8, 8};
    for (uint8_t level = 0; level < 7; ++level) EXPECT_EQ(estimate_context_order(level), orders[level]);
    EXPECT_EQ(estimate_context_order(255), 8u);
    // The per-source cap divides the reads among sources with a floor of 1: 10 / 3 gives 3, while
    // 0 / 1 and 2 / 3 both give 1. The default is capped at SAMPLE_BATCH_MAX.
    EXPECT_EQ(per_source_cap(10, 3), 3u);
    EXPECT_EQ(per_source_cap(0, 1), 1u);
    EXPECT_EQ(per_source_cap(2, 3), 1u);
    EXPECT_EQ(per_source_cap(SAMPLE_READS_DEFAULT, 1), SAMPLE_BATCH_MAX);
    // Binning names match regardless of case, and "None" means Lossless. Surrounding spaces or
    // unknown names give nullopt.
    EXPECT_EQ(estimate_binning_from_name("LOSSLESS"), QualityBinning::Lossless);
    EXPECT_EQ(estimate_binning_from_name("None"), QualityBinning::Lossless);
    EXPECT_EQ(estimate_binning_from_name("Bin8"), QualityBinning::Bin8);
    EXPECT_EQ(estimate_binning_from_name("hIfI"), QualityBinning::Hifi);
    EXPECT_EQ(estimate_binning_from_name("bin3"), std::nullopt);
    EXPECT_EQ(estimate_binning_from_name(" ont"), std::nullopt);
}

TEST(Estimate, empty_sample_is_all_zero) {
    // An empty exhausted sample estimates to zero everywhere but keeps its exhausted flag.
    SourceEstimate e = estimate_source(FastqSample{.exhausted = true}, 8, QualityBinning::Lossless);
    EXPECT_EQ(e.archive_bytes, 0u);
    EXPECT_EQ(e.sample_reads, 0u);
    EXPECT_EQ(e.platform, Platform::Unknown);
    EXPECT_TRUE(e.exhausted);
}

TEST(Estimate, real_reads_give_plausible_sizes) {
    struct Case {
        std::vector<test::FastqRead> reads;
        Platform platform;
    };
    const Case cases[] = {{test::illumina_reads(), Platform::Illumina},
                          {test::hiseq_reads(), Platform::Illumina},
                          {test::nanopore_reads(), Platform::Nanopore}};
    for (const Case& c : cases) {
        FastqSample s = sample_from_reads(c.reads);
        SourceEstimate e = estimate_source(s, 8, QualityBinning::Lossless);
        EXPECT_EQ(e.platform, c.platform);
        EXPECT_EQ(e.sample_reads, c.reads.size());
        EXPECT_EQ(e.sample_bases, s.sequence.size());
        EXPECT_EQ(e.raw_bytes, s.raw_bytes);
        std::vector<std::string_view> names;
        for (size_t i = 0; i < s.records(); ++i) names.push_back(s.name(i));
        // names_bytes is not modelled: it equals the real encoded size of the sample's names.
        EXPECT_EQ(e.names_bytes, encode_names(std::span<const std::string_view>(names))->size());
        // archive_bytes is the three part estimates plus a fixed overhead.
        EXPECT_EQ(e.archive_bytes, e.names_bytes + e.sequence_bytes + e.quality_bytes + ARCHIVE_OVERHEAD_BYTES);
        // Bases cost less than 2.1 bits each (small samples of repetitive
        // data fit an order-8 model far below 2); qualities less than 8.
        EXPECT_GT(e.sequence_bytes * 8, s.sequence.size() / 20);
        EXPECT_LT(e.sequence_bytes * 8, s.sequence.size() * 21 / 10);
        EXPECT_LT(e.quality_bytes, s.quality.size());
        // Raw size divided by archive estimate must land between 1.5 and 10.
        double ratio = static_cast<double>(e.raw_bytes) / static_cast<double>(e.archive_bytes);
        EXPECT_GT(ratio, 1.5);
        EXPECT_LT(ratio, 10.0);
        // Binning only shrinks the quality estimate.
        SourceEstimate b = estimate_source(s, 8, QualityBinning::Bin2);
        EXPECT_LT(b.quality_bytes, e.quality_bytes);
        EXPECT_EQ(b.sequence_bytes, e.sequence_bytes);
    }
}

TEST(Estimate, grouped_sources_sum_and_refuse_mixed_platforms) {
    // Fields are positional: the first is sample_reads and the seventh is archive_bytes, followed
    // by the platform and the exhausted flag.
    SourceEstimate a{1, 2, 3, 4, 5, 6, 7, Platform::Unknown, true};
    SourceEstimate ill{10, 20, 30, 40, 50, 60, 70, Platform::Illumina, false};
    SourceEstimate nano{1, 1, 1, 1, 1, 1, 1, Platform::Nanopore, true};
    SourceEstimate total;
    EXPECT_FALSE(combine_estimates(total, a, true));
    EXPECT_FALSE(combine_estimates(total, ill, false));
    // The sums show 1 + 10 = 11 reads and 7 + 70 = 77 archive bytes. exhausted ends false once a
    // source that is not exhausted joins.
    EXPECT_EQ(total.sample_reads, 11u);
    EXPECT_EQ(total.archive_bytes, 77u);
    EXPECT_EQ(total.platform, Platform::Illumina);
    EXPECT_FALSE(total.exhausted);
    EXPECT_FALSE(combine_estimates(total, a, false));  // unknown joins anything
    EXPECT_EQ(total.platform, Platform::Illumina);
    // Illumina meeting Nanopore returns a conflict naming both platforms. The running total stays
    // Illumina until then.
    auto conflict = combine_estimates(total, nano, false);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(platform_conflict_message(*conflict),
              "grouped sources span multiple platforms (Illumina and Oxford Nanopore); estimate a single "
              "archive's mates together, not different datasets");
}

}  // namespace
}  // namespace zelk
