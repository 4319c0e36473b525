// Quality codec: round trips of real reads through every mode, thread-count
// independence of the chunked modes, and the model rules that a round trip
// alone would not pin down (slot fallbacks, contexts, chunk boundaries).
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
#include <string>

#include "fqzcomp/quality.h"
#include "fqzcomp/quality_internal.h"
#include "support/fastq.h"
#include "support/quality_encoders.h"

namespace zelk {
namespace {

using test::QualityColumns;
using test::QualityEncodeOptions;

std::span<const uint8_t> as_span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

std::string error_text(const Result<DecodedQualities, QualityError>& r) {
    return r.ok() ? std::string("ok") : r.error().to_string();
}

// The real data sets, loaded once.
const QualityColumns& dataset(const std::string& name) {
    static std::map<std::string, QualityColumns> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    QualityColumns c;
    // Subsets sized to keep the sanitizer build quick.
    if (name == "illumina") c = test::quality_columns(test::illumina_reads(400));
    else if (name == "illumina_small") c = test::quality_columns(test::illumina_reads(300));
    else if (name == "illumina_bin4") c = test::bin_qualities(test::quality_columns(test::illumina_reads(400)), 4);
    else if (name == "hiseq") c = test::quality_columns(test::hiseq_reads(300));
    else if (name == "hiseq_bin8") c = test::bin_qualities(test::quality_columns(test::hiseq_reads(300)), 8);
    else if (name == "nanopore") c = test::quality_columns(test::nanopore_reads(25));
    return cache.emplace(name, std::move(c)).first->second;
}

struct RoundTripCase {
    const char* data;
    uint8_t mode;
    uint8_t variant;  // chunked modes
};

std::string case_name(const testing::TestParamInfo<RoundTripCase>& info) {
    std::string n = std::string(info.param.data) + "_mode" + std::to_string(info.param.mode);
    if (info.param.mode >= 5) n += info.param.variant == 2 ? "_frozen" : "_adaptive";
    return n;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, round_trip_real_reads) {
    const auto& p = GetParam();
    const QualityColumns& c = dataset(p.data);
    QualityEncodeOptions opt;
    opt.chunk_variant = p.variant;
    const auto coded = test::encode_quality_stream(c, p.mode, opt);
    // Mode 0 is decoded without the bases; every other mode needs them.
    const auto seq = p.mode == 0 ? std::span<const uint8_t>() : as_span(c.bases);
    auto r = decode_qualities(coded, seq);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->lengths, c.lengths);
    EXPECT_TRUE(r->qualities == c.qualities);
    // Compression sanity: the coder must be doing real work.
    EXPECT_LT(coded.size(), c.qualities.size() * 3 / 4);
}

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> out;
    for (const char* d : {"illumina", "illumina_bin4", "hiseq", "hiseq_bin8", "nanopore"}) {
        for (uint8_t m : {0, 1, 3, 4}) out.push_back({d, m, 1});
        for (uint8_t m : {5, 6})
            for (uint8_t v : {1, 2}) out.push_back({d, m, v});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllModes, RoundTrip, testing::ValuesIn(round_trip_cases()), case_name);

// Mode 0 ignores a sequence of any length.
TEST(QualityModes, context_model_ignores_sequence) {
    const auto& c = dataset("illumina");
    const auto coded = test::encode_quality_stream(c, 0);
    const std::vector<uint8_t> junk(17, 'A');
    auto r = decode_qualities(coded, junk);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_TRUE(r->qualities == c.qualities);
}

// Reads of many lengths, some empty, with lower-case and N bases and a
// quality alphabet whose first symbol is not the smallest byte.
TEST(QualityModes, round_trip_mixed_lengths_and_bases) {
    const auto& src = dataset("hiseq");
    QualityColumns c;
    size_t at = 0;
    const uint32_t pattern[] = {0, 5, 150, 0, 1, 2, 77, 300, 0, 33};
    for (size_t i = 0; at + 300 < src.qualities.size() && i < 400; ++i) {
        const uint32_t len = pattern[i % 10];
        c.lengths.push_back(len);
        c.qualities.insert(c.qualities.end(), src.qualities.begin() + at, src.qualities.begin() + at + len);
        for (uint32_t k = 0; k < len; ++k) {
            uint8_t b = src.bases[at + k];
            if ((at + k) % 7 == 0) b = static_cast<uint8_t>(std::tolower(b));
            if ((at + k) % 31 == 0) b = 'N';
            c.bases.push_back(b);
        }
        at += len;
    }
    QualityEncodeOptions opt;
    // Alphabet in descending order: alphabet[0] is the largest byte.
    std::array<bool, 256> seen{};
    for (auto q : c.qualities) seen[q] = true;
    for (int i = 255; i >= 0; --i)
        if (seen[i]) opt.alphabet.push_back(static_cast<uint8_t>(i));
    for (uint8_t mode : {0, 1, 3, 4, 5, 6}) {
        for (uint8_t variant : {1, 2}) {
            if (mode < 5 && variant == 2) continue;
            opt.chunk_variant = variant;
            opt.allow_repeated_lengths = false;
            const auto coded = test::encode_quality_stream(c, mode, opt);
            auto r = decode_qualities(coded, c.bases);
            ASSERT_TRUE(r.ok()) << int(mode) << ": " << error_text(r);
            EXPECT_EQ(r->lengths, c.lengths) << int(mode);
            EXPECT_TRUE(r->qualities == c.qualities) << int(mode);
        }
    }
}

// Chunked modes decode to the same bytes whatever the arena size, for
// several segment counts including more chunks than reads.
TEST(QualityChunked, same_bytes_with_1_2_8_threads) {
    const auto& c = dataset("illumina_small");
    for (uint8_t mode : {5, 6}) {
        for (uint8_t variant : {1, 2}) {
            // Adaptive chunks copy the whole model: fewer of them.
            const std::vector<uint32_t> segment_counts =
                variant == 1 ? std::vector<uint32_t>{2, 17} : std::vector<uint32_t>{9, 400};
            for (uint32_t segments : segment_counts) {
                QualityEncodeOptions opt;
                opt.chunk_variant = variant;
                opt.segments = segments;
                const auto coded = test::encode_quality_stream(c, mode, opt);
                for (int threads : {1, 2, 8}) {
                    tbb::task_arena arena(threads);
                    Result<DecodedQualities, QualityError> r = make_err(QualityError::malformed("not run"));
                    arena.execute([&] { r = decode_qualities(coded, c.bases); });
                    ASSERT_TRUE(r.ok()) << error_text(r);
                    EXPECT_TRUE(r->qualities == c.qualities)
                        << "mode " << int(mode) << " variant " << int(variant) << " segments " << segments
                        << " threads " << threads;
                }
            }
        }
    }
}

// A chunk whose segment is zeroed decodes all-one decisions, a symbol past
// a 5-symbol alphabet: the error comes back, unchanged, whatever the thread
// count and whichever chunks failed; a damaged warmup fails before any chunk.
TEST(QualityChunked, damaged_chunks_reported_with_any_thread_count) {
    const auto c = test::bin_qualities(dataset("illumina_small"), 4);
    QualityEncodeOptions opt;
    std::array<bool, 256> seen{};
    for (auto q : c.qualities) seen[q] = true;
    for (int i = 0; i < 256; ++i)
        if (seen[i]) opt.alphabet.push_back(static_cast<uint8_t>(i));
    while (opt.alphabet.size() < 5) opt.alphabet.push_back(static_cast<uint8_t>('~' - opt.alphabet.size()));
    opt.segments = 17;
    for (uint8_t variant : {1, 2}) {
        opt.chunk_variant = variant;
        test::QualityStreamInfo info;
        const auto coded = test::encode_quality_stream(c, 5, opt, &info);
        std::vector<size_t> seg_off{info.payload_offset};
        for (auto l : info.segment_lengths) seg_off.push_back(seg_off.back() + l);
        const std::vector<std::vector<size_t>> damage_sets = {{0}, {3}, {3, 11}, {16}, {1, 2, 15, 16}};
        for (const auto& damaged : damage_sets) {
            auto d = coded;
            for (size_t seg : damaged) std::fill(d.begin() + seg_off[seg], d.begin() + seg_off[seg + 1], 0);
            for (int threads : {1, 2, 8}) {
                tbb::task_arena arena(threads);
                std::string text;
                arena.execute([&] { text = error_text(decode_qualities(d, c.bases)); });
                EXPECT_EQ(text, "malformed fqzcomp stream: decoded symbol outside alphabet")
                    << "variant " << int(variant) << " first damaged " << damaged[0] << " threads " << threads;
            }
        }
    }
}

// Frozen and adaptive streams of the same reads differ and do not decode
// as each other.
TEST(QualityChunked, frozen_and_adaptive_not_interchangeable) {
    const auto& c = dataset("illumina");
    QualityEncodeOptions opt;
    opt.chunk_variant = 1;
    auto adaptive = test::encode_quality_stream(c, 5, opt);
    opt.chunk_variant = 2;
    test::QualityStreamInfo info;
    auto frozen = test::encode_quality_stream(c, 5, opt, &info);
    EXPECT_NE(adaptive, frozen);
    // Relabel the frozen stream as adaptive: the header parses, the bytes differ.
    frozen[4 + frozen[3]] = 1;
    auto r = decode_qualities(frozen, c.bases);
    EXPECT_FALSE(r.ok() && r->qualities == c.qualities);
}

// Warmup covering every non-empty read: every chunk is empty but the last,
// which takes the trailing empty reads.
TEST(QualityChunked, warmup_covering_all_reads) {
    QualityColumns c = dataset("illumina");
    c.lengths.resize(50);
    c.qualities.resize(50 * 150);
    c.bases.resize(50 * 150);
    for (int i = 0; i < 3; ++i) c.lengths.push_back(0);
    QualityEncodeOptions opt;
    opt.warmup_reads = 50;
    opt.segments = 5;
    test::QualityStreamInfo info;
    const auto coded = test::encode_quality_stream(c, 5, opt, &info);
    EXPECT_EQ(info.warmup_length, c.qualities.size());
    auto r = decode_qualities(coded, c.bases);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_TRUE(r->qualities == c.qualities);
    EXPECT_EQ(r->lengths.size(), 53u);
}

TEST(QualityChunked, boundaries_balance_bytes) {
    // Lengths 10 x 5, warmup of one read, three segments: chunk 0 = reads
    // 1-2, chunk 1 = reads 3-4.
    const std::vector<uint32_t> after = {10, 10, 10, 10};
    EXPECT_EQ(fqz::chunk_boundaries(after, 40, 2), (std::vector<uint64_t>{0, 2, 4}));
    // More chunks than reads: trailing chunks are empty.
    EXPECT_EQ(fqz::chunk_boundaries(after, 40, 6), (std::vector<uint64_t>{0, 1, 2, 2, 3, 4, 4}));
    // One chunk holds everything.
    EXPECT_EQ(fqz::chunk_boundaries(after, 40, 1), (std::vector<uint64_t>{0, 4}));
    // Empty reads after the warmup all go to the last chunk.
    const std::vector<uint32_t> empties = {0, 0, 0};
    EXPECT_EQ(fqz::chunk_boundaries(empties, 0, 3), (std::vector<uint64_t>{0, 0, 0, 3}));
}

// ---- Context model rules ----

std::vector<uint8_t> cm_stream(uint8_t mode, std::vector<uint8_t> alphabet, std::vector<uint32_t> lengths,
                               std::vector<uint8_t> payload) {
    std::vector<uint8_t> s{2, 0, mode, static_cast<uint8_t>(alphabet.size())};
    s.insert(s.end(), alphabet.begin(), alphabet.end());
    s.push_back(static_cast<uint8_t>(lengths.size()));
    s.push_back(0);
    for (auto l : lengths) s.push_back(static_cast<uint8_t>(l));
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// A value at or above the total selects the table's last slot: outside a
// 3-symbol alphabet (4-slot tables), inside a 4-symbol one.
TEST(QualityContextModel, slot_fallback_past_total) {
    const std::vector<uint8_t> ones = {0xFF, 0xFF, 0xFF, 0xFF};
    auto r3 = decode_qualities(cm_stream(0, {'#', '+', '5'}, {1}, ones), {});
    EXPECT_EQ(error_text(r3), "malformed fqzcomp stream: decoded symbol outside alphabet");
    auto r4 = decode_qualities(cm_stream(0, {'#', '+', '5', 'F'}, {3}, ones), {});
    ASSERT_TRUE(r4.ok()) << error_text(r4);
    EXPECT_EQ(r4->qualities.size(), 3u);
    EXPECT_EQ(r4->qualities[0], 'F');
}

// One symbol: everything decodes to alphabet[0], even from no payload.
TEST(QualityContextModel, single_symbol_alphabet) {
    for (uint8_t mode : {0, 1}) {
        std::vector<uint8_t> seq(9, 'A');
        auto r = decode_qualities(cm_stream(mode, {'I'}, {4, 0, 5}, {}), seq);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(std::string(r->qualities.begin(), r->qualities.end()), "IIIIIIIII");
    }
}

// Long reads reach every position bucket of mode 0 (a 300-quality read uses
// bucket 15 from 224 on); nanopore reads run to thousands.
TEST(QualityContextModel, long_reads_mode0) {
    const auto& c = dataset("nanopore");
    uint32_t longest = 0;
    for (auto l : c.lengths) longest = std::max(longest, l);
    EXPECT_GT(longest, 300u);
    const auto coded = test::encode_quality_stream(c, 0);
    auto r = decode_qualities(coded, {});
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_TRUE(r->qualities == c.qualities);
}

// ---- Mixing model rules ----

TEST(QualityMixModel, logistic_tables) {
    const auto& t = fqz::mix_tables();
    EXPECT_EQ(t.squash[0], 1);
    EXPECT_EQ(t.squash[2048], 2048);
    EXPECT_EQ(t.squash[4095], 4095);
    EXPECT_EQ(t.stretch[0], -2048);
    EXPECT_EQ(t.stretch[4096], 2047);
    for (int i = 1; i < 4096; ++i) EXPECT_LE(t.squash[i - 1], t.squash[i]);
}

TEST(QualityMixModel, decision_count_by_alphabet) {
    const std::pair<unsigned, unsigned> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4},
                                                   {16, 4}, {17, 5}, {33, 6}, {64, 6}, {65, 7}, {94, 7}};
    for (auto [a, bits] : cases) {
        auto m = fqz::MixModel::create(a);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bits(), bits) << a;
        EXPECT_EQ(m->p1(0, 1), 2048);
        EXPECT_EQ(m->weight(0, 0), 21845);
    }
}

std::vector<uint8_t> mix_stream(std::vector<uint8_t> alphabet, uint32_t len, std::vector<uint8_t> payload) {
    std::vector<uint8_t> s{2, 0, 3, static_cast<uint8_t>(alphabet.size())};
    s.insert(s.end(), alphabet.begin(), alphabet.end());
    s.push_back(1);
    s.push_back(1);
    s.push_back(static_cast<uint8_t>(len));
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// A zero code means every decision is a 1 bit: symbol stride-1, outside
// alphabets of 1 and 94 symbols.
TEST(QualityMixModel, symbols_outside_alphabet) {
    const std::vector<uint8_t> seq(4, 'A');
    auto r1 = decode_qualities(mix_stream({'#'}, 4, {}), seq);
    EXPECT_EQ(error_text(r1), "malformed fqzcomp stream: decoded symbol outside alphabet");
    std::vector<uint8_t> a94;
    for (int i = 0; i < 94; ++i) a94.push_back(static_cast<uint8_t>(33 + i));
    auto r94 = decode_qualities(mix_stream(a94, 4, {}), seq);
    EXPECT_EQ(error_text(r94), "malformed fqzcomp stream: decoded symbol outside alphabet");
    // A 94-symbol alphabet round-trips.
    QualityColumns c;
    for (int i = 0; i < 94 * 3; ++i) {
        c.qualities.push_back(a94[(i * 7) % 94]);
        c.bases.push_back("ACGTN"[i % 5]);
    }
    c.lengths = {94, 94, 94};
    for (uint8_t mode : {0, 1, 3, 4, 5, 6}) {
        QualityEncodeOptions opt;
        opt.alphabet = a94;
        opt.segments = 3;
        opt.warmup_reads = 1;
        auto r = decode_qualities(test::encode_quality_stream(c, mode, opt), c.bases);
        ASSERT_TRUE(r.ok()) << int(mode) << error_text(r);
        EXPECT_TRUE(r->qualities == c.qualities) << int(mode);
    }
}

// Header quantizer pairs decide the context: symbols that are no pair's
// value quantize to 0, a later symbol's pair overrides an earlier one.
TEST(QualityMixModel, quantizer_tables) {
    const auto id = identity_quantizers();
    EXPECT_EQ(id.t0[45], 45);
    EXPECT_EQ(id.t1[45], 5);
    EXPECT_EQ(id.t2[45], 2);
    const std::vector<uint8_t> alphabet = {'#', '5', '#'};
    const std::vector<uint8_t> pairs = {0xFF, 0xFF, 0x41, 0x1A, 0x07, 0x0D};
    const auto q = parse_quantizers(pairs, alphabet);
    EXPECT_EQ(q.t0[0], 0x07);          // symbol 2 (v = 0) overrides symbol 0
    EXPECT_EQ(q.t1[0], (0x0D >> 3) & 7);
    EXPECT_EQ(q.t2[0], 0x0D & 3);
    EXPECT_EQ(q.t0[18], 0x01);         // '5' - '#' = 18: 0x41 & 0x3F
    EXPECT_EQ(q.t1[18], 3);
    EXPECT_EQ(q.t2[18], 2);
    EXPECT_EQ(q.t0[7], 0);
}

TEST(QualityNeedsSequence, header_bytes) {
    const std::vector<uint8_t> a = {2, 0}, b = {3, 0, 1}, c = {2, 0, 1}, d = {2, 9, 0, 200}, e = {2, 0, 7};
    EXPECT_FALSE(quality_needs_sequence(a));
    EXPECT_FALSE(quality_needs_sequence(b));
    EXPECT_TRUE(quality_needs_sequence(c));
    EXPECT_FALSE(quality_needs_sequence(d));
    EXPECT_TRUE(quality_needs_sequence(e));
    for (uint8_t m = 0; m < 8; ++m) EXPECT_EQ(quality_mode_needs_sequence(m), m == 1 || (m >= 3 && m <= 6));
}

TEST(QualityBinningNames, names_and_tags) {
    EXPECT_EQ(parse_quality_binning("none"), QualityBinning::Lossless);
    EXPECT_EQ(parse_quality_binning("hifi"), QualityBinning::Hifi);
    EXPECT_FALSE(parse_quality_binning("bin3").has_value());
    EXPECT_STREQ(quality_binning_name(QualityBinning::Bin8), "bin8");
    EXPECT_FALSE(quality_binning_from_tag(6).has_value());
    EXPECT_EQ(quality_binning_from_tag(4), QualityBinning::Ont);
}

}  // namespace
}  // namespace zelk
