/*
 * Tests decode_sequence_stream, which chooses a decoder from a stream's first byte, and
 * decode_reflzma_container, which takes the bytes after that codec byte. Round trips use the test
 * encoders for codecs 0 and 3 and compare lengths and concatenated bases. Hand-built byte vectors
 * check each refusal's kind and text. The fuzz pass accepts either a failure with a non-empty
 * message or a result whose lengths sum to the base count.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/seq_encoders.h"

namespace {

using zelk::ArchiveError;
using zelk::decode_reflzma_container;
using zelk::decode_sequence_stream;
using zelk::ErrorKind;
using zelk::ReferenceFrame;

// Varint of seven low bits per byte, with the high bit set on every byte but the last; for example
// 300 becomes 0xAC 0x02.
std::vector<uint8_t> varint(uint64_t v) {
    std::vector<uint8_t> out;
    while (v >= 0x80) out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F))), v >>= 7;
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Joins the byte vectors in order, so hand-built streams can be written field by field.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> sequences(const std::vector<zelk::test::FastqRead>& reads) {
    std::vector<std::string> out;
    for (const auto& r : reads) out.push_back(r.sequence);
    return out;
}

// ---- Whole streams through the dispatch. ----

TEST(SeqDispatch, round_trip_real_reads_both_codecs) {
    // Every read set goes through codecs 0 and 3. The first stream byte must equal the codec, and
    // decoding passes no reference frame.
    for (const auto& reads : {sequences(zelk::test::illumina_reads(500)), sequences(zelk::test::nanopore_reads(20))}) {
        for (uint8_t codec : {0, 3}) {
            zelk::test::SeqStreamOptions opt;
            opt.codec = codec;
            opt.cm.k = 8;
            const auto coded = zelk::test::encode_sequence_stream(reads, opt);
            ASSERT_EQ(coded[0], codec);
            auto r = decode_sequence_stream(coded, nullptr);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            ASSERT_EQ(r->lengths.size(), reads.size());
            std::string all;
            for (size_t i = 0; i < reads.size(); ++i) {
                EXPECT_EQ(r->lengths[i], reads[i].size());
                all += reads[i];
            }
            EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), all);
        }
    }
}

TEST(SeqDispatch, very_repetitive_reads_round_trip) {
    // Two million bases of one letter: long runs of maximal matches and
    // saturated models, still inside the decoders' bases-per-byte bound.
    const std::vector<std::string> reads(20000, std::string(100, 'A'));
    for (uint8_t codec : {0, 3}) {
        zelk::test::SeqStreamOptions opt;
        opt.codec = codec;
        opt.cm.k = 4;
        auto r = decode_sequence_stream(zelk::test::encode_sequence_stream(reads, opt), nullptr);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->bases.size(), 2000000u);
        EXPECT_EQ(r->lengths.size(), 20000u);
    }
}

// One refusal case: the raw stream, whether a reference frame is passed, and the expected kind and
// full text.
struct DispatchCase {
    const char* name;
    std::vector<uint8_t> coded;
    bool with_frame;
    ErrorKind kind;
    const char* message;
};

// Only the codec byte decides the path. Codecs 5, 7 and 255 give UnsupportedCodec with the number
// in the text, even when a frame is passed. Codecs 1 and 4 reach the lroverlap decoder. Codec 2 is
// refused as Malformed before reading further unless a frame is given.
TEST(SeqDispatch, codec_byte_and_single_byte_streams) {
    const std::vector<DispatchCase> cases{
        {"empty", {}, false, ErrorKind::Malformed, "malformed zelk block: empty sequence stream"},
        {"codec 5", {5}, false, ErrorKind::UnsupportedCodec, "unsupported zelk sequence codec method 5; upgrade zelk"},
        {"codec 7", {7, 1, 2, 3}, false, ErrorKind::UnsupportedCodec,
         "unsupported zelk sequence codec method 7; upgrade zelk"},
        {"codec 255", {255}, true, ErrorKind::UnsupportedCodec,
         "unsupported zelk sequence codec method 255; upgrade zelk"},
        {"cm without header", {0}, false, ErrorKind::SequenceStream, "malformed sequence stream: truncated stream"},
        {"reflzma without count", {3}, false, ErrorKind::SequenceStream,
         "malformed sequence stream: reflzma: bad contig count"},
        {"overlap", {1}, false, ErrorKind::LrOverlap, "malformed lroverlap block"},
        {"tile", {4}, false, ErrorKind::LrOverlap, "malformed lroverlap block"},
        {"shared without frame", {2}, false, ErrorKind::Malformed,
         "malformed zelk block: shared-reference sequence block but no reference frame in the archive"},
        {"shared with frame", {2}, true, ErrorKind::LrOverlap, "malformed lroverlap block"},
    };
    // A one-contig frame holding ACGT, enough for codec 2 to get past the frame check.
    const ReferenceFrame frame{{{'A', 'C', 'G', 'T'}}};
    for (const auto& c : cases) {
        auto r = decode_sequence_stream(c.coded, c.with_frame ? &frame : nullptr);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    }
}

// ---- The reflzma container. ----

TEST(ReflzmaContainer, every_check_reports_its_text) {
    // Only the detail string is compared here, not the prefix that to_string adds.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        const char* text;
    };
    // Traced cases: count 3 followed by only two lengths; count 1 and length 1 but no base count;
    // count 0 with 2^40 bases against a three-byte payload; lengths 1 and 2 sum to 3 against a
    // base count of 2.
    const std::vector<Case> cases{
        {"no count", {}, "reflzma: bad contig count"},
        {"count cut", {0x80}, "reflzma: bad contig count"},
        // The whole stream is the payload plus its codec byte: 3 bytes here.
        {"count above stream length", cat({varint(5), {0, 0}}), "reflzma: implausible contig count"},
        {"huge count", cat({varint(uint64_t{1} << 40)}), "reflzma: implausible contig count"},
        {"length cut", cat({varint(3), varint(1), varint(1)}), "reflzma: bad contig len"},
        {"no base count", cat({varint(1), varint(1)}), "reflzma: bad n_bases"},
        // (P + 1) * 2^18 bases at most for a P-byte payload.
        {"capacity", cat({varint(0), varint(uint64_t{1} << 40)}), "reflzma: declared length exceeds capacity"},
        {"lengths one more than bases", cat({varint(2), varint(1), varint(2), varint(2)}),
         "reflzma: block length/seq disagreement"},
    };
    for (const auto& c : cases) {
        auto r = decode_reflzma_container(c.payload);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_STREQ(r.error().detail, c.text) << c.name;
    }
}

TEST(ReflzmaContainer, bounds_at_their_edges) {
    // Zero reads, zero bases, no stream at all.
    auto r = decode_reflzma_container(cat({varint(0), varint(0)}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->lengths.empty());
    EXPECT_TRUE(r->bases.empty());
    // A count equal to the whole stream's length is accepted (3 bytes: codec,
    // count, one length); the base count must then match.
    auto p = cat({varint(2), varint(0)});
    // The count of 2 passes, but only one length varint (0) follows, so the second length is
    // missing.
    r = decode_reflzma_container(p);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "reflzma: bad contig len");
    // Exactly (P + 1) * 2^18 bases passes the bound (and then disagrees with
    // the zero read lengths); one more is refused. P = 7 here.
    const uint64_t cap = 8 * (uint64_t{1} << 18);
    for (uint64_t n_bases : {cap, cap + 1}) {
        auto payload = cat({varint(0), varint(n_bases), {0, 0}});
        ASSERT_EQ(payload.size(), 7u);
        r = decode_reflzma_container(payload);
        ASSERT_FALSE(r.ok());
        EXPECT_STREQ(r.error().detail, n_bases == cap ? "reflzma: block length/seq disagreement"
                                                      : "reflzma: declared length exceeds capacity");
    }
    // Read lengths keep their low 32 bits.
    r = decode_reflzma_container(cat({varint(1), varint((uint64_t{1} << 32) + 3), varint(3)}));
    // The length 2^32 + 3 keeps its low 32 bits, which is 3, and that matches the declared 3
    // bases, so decoding succeeds.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->lengths, std::vector<uint32_t>{3});
}

TEST(ReflzmaContainer, declared_base_count_far_beyond_payload_is_refused_before_allocation) {
    // A base count of UINT64_MAX against a tiny payload is stopped by the capacity bound.
    auto r = decode_reflzma_container(cat({varint(1), varint(5), varint(UINT64_MAX)}));
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "reflzma: declared length exceeds capacity");
}

// Seed 99. The cut step grows as 1 + cut / 10, so cuts are dense near the header and sparse later,
// and the last possible cut is the full length. Flip rounds alternate between the first 48 bytes
// and the whole stream.
TEST(SeqDispatchFuzz, truncated_and_flipped_streams_fail_cleanly) {
    const auto reads = sequences(zelk::test::hiseq_reads(150));
    std::mt19937 rng(99);
    for (uint8_t codec : {0, 3}) {
        zelk::test::SeqStreamOptions opt;
        opt.codec = codec;
        opt.cm.k = 6;
        const auto coded = zelk::test::encode_sequence_stream(reads, opt);
        // A failure must carry some text; a success must have lengths that sum exactly to the
        // number of bases.
        auto check = [](const zelk::ArchiveResult<zelk::DecodedSequences>& r) {
            if (!r.ok()) {
                EXPECT_FALSE(r.error().to_string().empty());
                return;
            }
            uint64_t sum = 0;
            for (auto l : r->lengths) sum += l;
            EXPECT_EQ(sum, r->bases.size());
        };
        for (size_t cut = 0; cut <= coded.size(); cut += 1 + cut / 10)
            check(decode_sequence_stream(std::span(coded.data(), cut), nullptr));
        for (int round = 0; round < 300; ++round) {
            auto s = coded;
            s[rng() % std::min<size_t>(s.size(), round % 2 ? s.size() : 48)] ^= static_cast<uint8_t>(1 + rng() % 255);
            check(decode_sequence_stream(s, nullptr));
        }
    }
}

}  // namespace
