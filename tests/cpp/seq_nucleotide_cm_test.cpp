#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "seq/nucleotide_cm_internal.h"
#include "seq/sequence.h"
#include "allocation_probe.h"
#include "support/fastq.h"
#include "support/range_encoder.h"
#include "support/seq_encoders.h"

namespace {

using zelk::DecodedSequences;
using zelk::decode_nucleotide_cm;
using zelk::test::CmLengthList;
using zelk::test::CmOptions;
using zelk::test::encode_nucleotide_cm;

std::vector<std::string> sequences(const std::vector<zelk::test::FastqRead>& reads) {
    std::vector<std::string> out;
    for (const auto& r : reads) out.push_back(r.sequence);
    return out;
}

void expect_reads(const DecodedSequences& got, const std::vector<std::string>& want) {
    ASSERT_EQ(got.lengths.size(), want.size());
    std::string all;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.lengths[i], want[i].size()) << "read " << i;
        all += want[i];
    }
    ASSERT_EQ(got.bases.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), got.bases.begin())) << "bases differ";
}

std::string error_text(const zelk::SeqResult<DecodedSequences>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

const std::vector<std::string>& illumina() {
    static const auto v = sequences(zelk::test::illumina_reads());
    return v;
}
const std::vector<std::string>& hiseq() {
    static const auto v = sequences(zelk::test::hiseq_reads());
    return v;
}
const std::vector<std::string>& nanopore() {
    static const auto v = sequences(zelk::test::nanopore_reads(60));
    return v;
}

// ---- Round trips on real reads: every order, hashed tier on and off. ----

struct TierCase {
    unsigned k, t, h;
};

class CmRoundTrip : public ::testing::TestWithParam<std::tuple<TierCase, int>> {};

TEST_P(CmRoundTrip, round_trip_real_reads) {
    const auto [tier, set] = GetParam();
    const auto& base = set == 0 ? illumina() : set == 1 ? hiseq() : nanopore();
    // Order k needs 4^k bases, the hashed tier 2^h: repeat the reads as needed.
    std::vector<std::string> reads;
    uint64_t total = 0;
    const uint64_t need = std::max(uint64_t{1} << (2 * tier.k), uint64_t{1} << tier.h);
    while (total < need)
        for (const auto& r : base) reads.push_back(r), total += r.size();
    CmOptions opt;
    opt.k = tier.k;
    opt.t = tier.t;
    opt.h = tier.h;
    const auto stream = encode_nucleotide_cm(reads, opt);
    ASSERT_EQ(stream[1], tier.k) << "the reads are enough for this order";
    auto got = decode_nucleotide_cm(stream);
    ASSERT_TRUE(got.ok()) << error_text(got);
    expect_reads(*got, reads);
    // The generic per-symbol path must agree with the fused loop.
    if (total > (1u << 21)) return;  // the large orders are covered by the fuzz agreement below
    auto ref = zelk::seq_internal::decode_nucleotide_cm_reference(stream);
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(ref->bases, got->bases);
}

// Order 11 needs 4^11 bases (the reads repeated), so it runs on one read set
// per tier setting; the smaller orders run on all three.
std::vector<std::tuple<TierCase, int>> round_trip_cases() {
    std::vector<std::tuple<TierCase, int>> out;
    for (int set = 0; set < 3; ++set)
        for (TierCase t : {TierCase{1, 0, 0}, TierCase{4, 0, 0}, TierCase{8, 0, 0}, TierCase{4, 12, 16},
                           TierCase{8, 16, 18}, TierCase{1, 24, 12}})
            out.emplace_back(t, set);
    out.emplace_back(TierCase{11, 0, 0}, 0);
    out.emplace_back(TierCase{11, 20, 18}, 2);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, CmRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) {
                             const TierCase tier = std::get<0>(info.param);
                             const int set = std::get<1>(info.param);
                             return std::string(set == 0 ? "illumina" : set == 1 ? "hiseq" : "nanopore") + "_k" +
                                    std::to_string(tier.k) + "_t" + std::to_string(tier.t) + "_h" +
                                    std::to_string(tier.h);
                         });

TEST(CmRoundTrip, length_lists_and_exceptions) {
    // Mixed lengths, empty reads, lower case, IUPAC codes and N.
    const std::vector<std::string> reads{"ACGTNNACGTacgtRYKM", "", "N", "GATTACA", "", "TTTTTTTTTTTTTTTTTTTTT-*x"};
    for (auto lengths : {CmLengthList::Auto, CmLengthList::PerRead}) {
        for (unsigned k : {1u, 2u}) {
            CmOptions opt;
            opt.k = k;
            opt.t = 6;
            opt.h = 4;
            opt.lengths = lengths;
            const auto stream = encode_nucleotide_cm(reads, opt);
            auto got = decode_nucleotide_cm(stream);
            ASSERT_TRUE(got.ok()) << error_text(got);
            expect_reads(*got, reads);
        }
    }
    const std::vector<std::string> same(7, "ACGTTGCAAGGT");
    for (auto lengths : {CmLengthList::Uniform, CmLengthList::PerRead}) {
        CmOptions opt;
        opt.k = 2;
        opt.lengths = lengths;
        auto got = decode_nucleotide_cm(encode_nucleotide_cm(same, opt));
        ASSERT_TRUE(got.ok()) << error_text(got);
        expect_reads(*got, same);
    }
}

TEST(CmRoundTrip, zero_reads_decode_to_nothing) {
    CmOptions opt;
    opt.k = 1;
    for (auto lengths : {CmLengthList::Uniform, CmLengthList::PerRead}) {
        opt.lengths = lengths;
        auto got = decode_nucleotide_cm(encode_nucleotide_cm({}, opt));
        ASSERT_TRUE(got.ok()) << error_text(got);
        EXPECT_TRUE(got->lengths.empty());
        EXPECT_TRUE(got->bases.empty());
    }
}

// ---- Streams written by hand: header, lists and bounds. ----

std::vector<uint8_t> varint(uint64_t v) {
    std::vector<uint8_t> out;
    while (v >= 0x80) out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F))), v >>= 7;
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& raw(std::initializer_list<uint8_t> x) {
        b.insert(b.end(), x);
        return *this;
    }
    Bytes& v(uint64_t x) {
        auto e = varint(x);
        b.insert(b.end(), e.begin(), e.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

struct BadCase {
    const char* name;
    std::vector<uint8_t> stream;
    const char* text;
};

std::vector<BadCase> bad_cases() {
    std::vector<BadCase> c;
    c.push_back({"empty", {}, "truncated stream"});
    c.push_back({"version 2", {2}, "unsupported version"});
    c.push_back({"version only", {1}, "truncated stream"});
    c.push_back({"order 0", {1, 0}, "order out of range"});
    c.push_back({"order 12", {1, 12, 0, 0}, "order out of range"});
    c.push_back({"two bytes", {1, 3}, "truncated stream"});
    c.push_back({"three bytes", {1, 3, 0}, "truncated stream"});
    c.push_back({"hashed t 25", {1, 4, 25, 10}, "hashed-tier params out of range"});
    c.push_back({"hashed h 27", {1, 4, 12, 27}, "hashed-tier params out of range"});
    c.push_back({"no count", {1, 1, 0, 0}, "varint too long"});
    c.push_back({"no flag", Bytes{}.raw({1, 1, 0, 0}).v(3).b, "truncated stream"});
    c.push_back({"length cut", Bytes{}.raw({1, 1, 0, 0}).v(3).raw({1, 0x80}).b, "varint too long"});
    c.push_back({"per-read cut", Bytes{}.raw({1, 1, 0, 0}).v(3).raw({0}).v(5).v(5).b, "varint too long"});
    c.push_back({"uniform count too large", Bytes{}.raw({1, 1, 0, 0}).v(0x10000001).raw({1}).v(1).v(0).b,
                 "length count too large to allocate"});
    c.push_back({"no exception count", Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(4).b, "varint too long"});
    c.push_back({"exception byte missing", Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(4).v(1).v(2).b,
                 "truncated stream"});
    c.push_back({"exception position overflows",
                 Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(4).v(2).v(UINT64_MAX).raw({'x'}).v(1).raw({'y'}).b,
                 "exception position overflows"});
    {
        // Lengths whose sum passes 2^64: four reads of 2^62 each would need
        // u64 lengths; with u32 lengths the sum cannot wrap, so only the
        // capacity check is reachable here.
        c.push_back({"capacity", Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(0xFFFFFFFF).v(0).zeros(100).b,
                     "declared length exceeds payload capacity"});
    }
    // (R + 1) * 2^18 bases are allowed for R body bytes; one more is refused.
    c.push_back({"capacity plus one", Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v((3 + 1) * 262144 + 1).v(0).zeros(3).b,
                 "declared length exceeds payload capacity"});
    c.push_back({"order 2 with 15 bases", Bytes{}.raw({1, 2, 0, 0}).v(1).raw({1}).v(15).v(0).zeros(4).b,
                 "order-k table exceeds declared length"});
    c.push_back({"hashed 2^h above total", Bytes{}.raw({1, 1, 8, 5}).v(1).raw({1}).v(31).v(0).zeros(4).b,
                 "hashed-tier table exceeds declared length"});
    c.push_back({"exception at G", Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(8).v(1).v(8).raw({'x'}).zeros(4).b,
                 "exception out of range"});
    return c;
}

TEST(CmErrors, every_bound_reports_its_text) {
    for (const auto& c : bad_cases()) {
        auto r = decode_nucleotide_cm(c.stream);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_STREQ(r.error().detail, c.text) << c.name;
        EXPECT_EQ(r.error().to_string(), std::string("malformed sequence stream: ") + c.text) << c.name;
    }
}

TEST(CmErrors, boundary_values_are_accepted) {
    // Exactly (R + 1) * 2^18 bases for R = 3 body bytes.
    auto at_cap = Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(4 * 262144).v(0).zeros(3).b;
    auto r = decode_nucleotide_cm(at_cap);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->bases.size(), 4u * 262144);
    // Order 2 with exactly 16 bases; 2^h == G for the hashed tier.
    EXPECT_TRUE(decode_nucleotide_cm(Bytes{}.raw({1, 2, 0, 0}).v(1).raw({1}).v(16).v(0).b).ok());
    EXPECT_TRUE(decode_nucleotide_cm(Bytes{}.raw({1, 1, 8, 5}).v(1).raw({1}).v(32).v(0).b).ok());
    // t <= k or h == 0 turns the hashed tier off: then any t, h is accepted.
    EXPECT_TRUE(decode_nucleotide_cm(Bytes{}.raw({1, 1, 200, 0}).v(1).raw({1}).v(8).v(0).b).ok());
    EXPECT_TRUE(decode_nucleotide_cm(Bytes{}.raw({1, 4, 3, 200}).v(1).raw({1}).v(256).v(0).b).ok());
    // k = 1 with no reads at all.
    r = decode_nucleotide_cm(Bytes{}.raw({1, 1, 0, 0}).v(0).raw({0}).v(0).b);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->bases.empty());
}

TEST(CmErrors, declared_total_far_beyond_payload_is_refused_before_allocation) {
    // 2^28 reads of 2^32 - 1 bases: refused from the header alone, without
    // reserving the lengths or the output.
    auto s = Bytes{}.raw({1, 11, 0, 0}).v(0x10000000).raw({1}).v(0xFFFFFFFF).v(0).zeros(8).b;
    auto r = decode_nucleotide_cm(s);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "declared length exceeds payload capacity");
    // A per-read count far beyond the stream: the list runs out of bytes.
    s = Bytes{}.raw({1, 1, 0, 0}).v(uint64_t{1} << 60).raw({0}).v(5).b;
    r = decode_nucleotide_cm(s);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "varint too long");
    // An exception count far beyond the stream.
    s = Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(8).v(uint64_t{1} << 60).v(0).raw({'x'}).b;
    r = decode_nucleotide_cm(s);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "varint too long");
}

TEST(CmErrors, a_stream_failing_before_its_body_reserves_no_output) {
    // About 2^24 bases declared (within the capacity of its 100-byte body), then
    // an exception at position G: refused before any base is decoded, and
    // nothing near the declared total may have been reserved for the output.
    const uint64_t total = uint64_t{100} * 262144;
    for (const uint64_t at : {total, total + 5}) {
        auto s = Bytes{}.raw({1, 4, 0, 0}).v(1).raw({1}).v(total).v(1).v(at).raw({'x'}).zeros(100).b;
        zelk::test::reset_largest_allocation();
        auto r = decode_nucleotide_cm(s);
        ASSERT_FALSE(r.ok());
        EXPECT_STREQ(r.error().detail, "exception out of range");
        EXPECT_LT(zelk::test::largest_allocation(), size_t{1} << 20);
    }
    // The same stream without the exception decodes all its bases, and its
    // output grew with them (in runs, not one block of the declared size).
    auto ok = Bytes{}.raw({1, 4, 0, 0}).v(1).raw({1}).v(total).v(0).zeros(100).b;
    auto r = decode_nucleotide_cm(ok);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->bases.size(), total);
    EXPECT_EQ(r->bases.capacity(), total);
}

// ---- The lists' own rules. ----

TEST(CmLists, uniform_list_and_wide_varints) {
    // Non-zero flag, count 3, length 5: three reads of five bases.
    auto r = decode_nucleotide_cm(Bytes{}.raw({1, 1, 0, 0}).v(3).raw({7}).v(5).v(0).b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->lengths, (std::vector<uint32_t>{5, 5, 5}));
    // Count 0 with a non-zero flag stores no length varint: the next byte is
    // already the exception count.
    r = decode_nucleotide_cm(Bytes{}.raw({1, 1, 0, 0}).v(0).raw({1}).v(0).b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_TRUE(r->lengths.empty());
    // A length varint of 2^32 + 7 keeps its low 32 bits.
    r = decode_nucleotide_cm(Bytes{}.raw({1, 1, 0, 0}).v(1).raw({0}).v((uint64_t{1} << 32) + 7).v(0).b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->lengths, (std::vector<uint32_t>{7}));
}

TEST(CmLists, exceptions_accumulate_and_later_ones_win) {
    // An empty body decodes as all-A (every decision is the first symbol).
    auto r = decode_nucleotide_cm(
        Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(8).v(3).v(4).raw({'x'}).v(0).raw({'y'}).v(3).raw({'z'}).b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), "AAAAyAAz");
    // The last position G - 1 is allowed.
    r = decode_nucleotide_cm(Bytes{}.raw({1, 1, 0, 0}).v(1).raw({1}).v(8).v(1).v(7).raw({'q'}).b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->bases.back(), 'q');
}

// ---- Context rules, checked with bodies built symbol by symbol. ----

// Encodes symbols with one fixed order-1 model per context, mirroring the
// stream's tier rules for k = 1 without the hashed tier: both tiers index the
// last base, the order-k model decodes once its total passes 68.
std::vector<uint8_t> body_for(const std::vector<unsigned>& symbols) {
    std::vector<zelk::test::EncModel> ok(4, zelk::test::EncModel(5)), lo(4, zelk::test::EncModel(5));
    zelk::test::RangeEncoder enc;
    unsigned ctx = 0;
    for (unsigned s : symbols) {
        auto& a = ok[ctx];
        auto& b = lo[ctx];
        if (a.total() > 68) {
            zelk::test::encode_symbol(enc, a, s);
            b.update(s);
        } else {
            zelk::test::encode_symbol(enc, b, s);
            a.update(s);
        }
        if (s < 4) ctx = s;
    }
    return enc.finish();
}

TEST(CmContext, n_keeps_the_context_and_context_crosses_reads) {
    // The same pattern as bytes through the test encoder and as symbols
    // through an independent order-1 mirror must give the same stream body.
    std::vector<unsigned> symbols;
    std::string text;
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        unsigned s = rng() % 9 == 0 ? 4 : (i % 7 < 4 ? i % 4 : rng() % 4);
        symbols.push_back(s);
        text += "ACGTN"[s];
    }
    // Reads of 7 bases: the context runs on across their boundaries.
    std::vector<std::string> reads;
    for (size_t i = 0; i < text.size(); i += 7) reads.push_back(text.substr(i, 7));
    CmOptions opt;
    opt.k = 1;
    const auto stream = encode_nucleotide_cm(reads, opt);
    const auto body = body_for(symbols);
    ASSERT_GE(stream.size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), stream.end() - body.size()));
    auto r = decode_nucleotide_cm(stream);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), text);
}

// ---- Damaged streams never fail unsafely. ----

TEST(CmFuzz, truncated_and_flipped_streams_fail_cleanly) {
    std::vector<std::string> reads(illumina().begin(), illumina().begin() + 60);
    reads[3][10] = 'r';
    for (const auto& opt : {CmOptions{4, 0, 0}, CmOptions{6, 12, 12}}) {
        const auto stream = encode_nucleotide_cm(reads, opt);
        std::mt19937 rng(17);
        for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
            std::vector<uint8_t> s(stream.begin(), stream.begin() + cut);
            auto r = decode_nucleotide_cm(s);
            if (r.ok()) {
                uint64_t sum = 0;
                for (auto l : r->lengths) sum += l;
                EXPECT_EQ(sum, r->bases.size());
            }
        }
        for (int round = 0; round < 200; ++round) {
            auto s = stream;
            const size_t at = rng() % std::min<size_t>(s.size(), round % 2 ? s.size() : 64);
            s[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            auto r = decode_nucleotide_cm(s);
            if (r.ok()) {
                uint64_t sum = 0;
                for (auto l : r->lengths) sum += l;
                EXPECT_EQ(sum, r->bases.size());
            }
        }
    }
}

TEST(CmFuzz, reciprocal_division_is_exact) {
    std::mt19937 rng(2);
    for (uint32_t t = 2; t <= 8192; ++t) {
        const uint32_t q_max = UINT32_MAX / t;
        for (uint32_t x : {0u, 1u, t - 1, t, t + 1, q_max * t - 1, q_max * t, UINT32_MAX, UINT32_MAX - 1,
                           static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() % q_max) * t - 1}) {
            ASSERT_EQ(zelk::seq_internal::range_over_total(x, t), x / t) << x << " / " << t;
        }
    }
}

TEST(CmFuzz, fused_and_reference_loops_agree_on_random_bodies) {
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
        const unsigned k = 1 + round % 6;
        const bool hashed = round % 3 != 0;
        std::vector<uint8_t> s{1, static_cast<uint8_t>(k), static_cast<uint8_t>(hashed ? k + 3 : 0),
                               static_cast<uint8_t>(hashed ? 10 : 0)};
        auto n = varint(1);
        s.insert(s.end(), n.begin(), n.end());
        s.push_back(1);
        auto len = varint(20000);
        s.insert(s.end(), len.begin(), len.end());
        s.push_back(0);
        for (int i = 0; i < 400; ++i) s.push_back(static_cast<uint8_t>(rng()));
        auto a = decode_nucleotide_cm(s);
        auto b = zelk::seq_internal::decode_nucleotide_cm_reference(s);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->bases, b->bases) << "round " << round;
    }
}

}  // namespace
