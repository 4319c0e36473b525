// Quality stream header and table checks: each damaged header gives its own
// message, and the checks run in stream order (the first fault wins).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes/byte_cursor.h"
#include "fqzcomp/quality.h"
#include "support/fastq.h"
#include "support/quality_encoders.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the quality decoder's header and table parsing against byte streams built by hand: cat
// joins pieces, varint encodes numbers, and decode_text turns each decode into "ok" or its error
// text. Each header case breaks one field, and a case with two faults expects the message of the
// earlier field, which fixes the order of the checks. Other tests check that quality_declared
// agrees with a full decode on read count and total. They also cover streams with zero reads, and
// the length and chunk-table parsers called on a ByteCursor directly.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Lets cases write counts and lengths that need more than one byte, such as 4097, 0x10000001 or
// 0xFFFFFFFF.
Bytes varint(uint64_t v) {
    Bytes b;
    append_varint(b, v);
    return b;
}

// One string per decode lets each case compare against a single expected value; the default empty
// sequence suits mode 0 and streams with no reads.
std::string decode_text(const Bytes& coded, const Bytes& seq = {}) {
    auto r = decode_qualities(coded, seq);
    return r.ok() ? "ok" : r.error().to_string();
}

// Shared prefix of the malformed-stream messages; the mode, chunk-variant and alphabet-size
// messages are written out whole without it.
const std::string kMal = "malformed fqzcomp stream: ";

// seq_len is the length of an all-'A' sequence passed to the decoder, so sequence modes can be
// given one shorter or longer than the declared total.
struct HeaderCase {
    const char* name;
    Bytes coded;
    size_t seq_len;
    std::string expected;
};

class HeaderChecks : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderChecks, first_fault_reported) {
    const auto& c = GetParam();
    EXPECT_EQ(decode_text(c.coded, Bytes(c.seq_len, 'A')), c.expected);
}

// Mode 0 alphabet "#5F" header, mode 5 header prefix and so on.
const Bytes kM0 = {2, 0, 0, 3, '#', '5', 'F'};
// kM1 and kM3 differ from kM0 only in the mode byte, so any message change between them comes from
// the mode's need for a sequence.
const Bytes kM1 = {2, 0, 1, 3, '#', '5', 'F'};
const Bytes kM3 = {2, 0, 3, 3, '#', '5', 'F'};
const Bytes kM5 = {2, 0, 5, 3, '#', '5', 'F'};
// kM6 has a two-symbol alphabet followed by four table bytes; pairs_short shows that three such
// bytes count as a truncated header.
const Bytes kM6 = {2, 0, 6, 2, '#', 'F', 1, 2, 3, 4};

// Length fields after the prefix are a read count, a form flag (1 for one repeated length, 0 for a
// length per read) and the lengths. Worked case: {2, 1, 4} is two reads of 4, total 8. So mode 3
// with a 9-byte sequence and mode 5 with a 7-byte one are both refused. With those reads, a warmup
// of 9 lies past the 8-byte block, and 6 falls inside the second read (boundaries 0, 4, 8).
std::vector<HeaderCase> header_cases() {
    const std::string trunc = kMal + "truncated header";
    const std::string vlong = kMal + "varint too long";
    return {
        {"empty", {}, 0, trunc},
        {"version_3", {3}, 0, kMal + "unsupported version"},
        {"version_0_before_rest", {0, 9, 9, 0}, 0, kMal + "unsupported version"},
        {"only_version", {2}, 0, trunc},
        {"binning_6", {2, 6}, 0, kMal + "unknown quality-binning tag"},
        {"binning_before_mode", {2, 200, 99, 0}, 0, kMal + "unknown quality-binning tag"},
        {"no_mode", {2, 5}, 0, trunc},
        {"mode_2_before_alphabet", {2, 0, 2, 0}, 0,
         "unsupported quality context mode 2; this archive needs a newer zelk"},
        {"mode_2_short", {2, 0, 2}, 0, "unsupported quality context mode 2; this archive needs a newer zelk"},
        {"mode_7", {2, 0, 7, 4}, 0, "unsupported quality context mode 7; this archive needs a newer zelk"},
        {"mode_255", {2, 0, 255}, 0, "unsupported quality context mode 255; this archive needs a newer zelk"},
        {"no_alphabet_size", {2, 0, 0}, 0, trunc},
        {"alphabet_0", {2, 0, 0, 0}, 0, "quality alphabet size 0 out of range (must be 1-94)"},
        {"alphabet_95", {2, 0, 1, 95}, 0, "quality alphabet size 95 out of range (must be 1-94)"},
        {"alphabet_short", {2, 0, 0, 3, '#', '5'}, 0, trunc},
        {"pairs_short", {2, 0, 4, 2, '#', 'F', 1, 2, 3}, 0, trunc},
        {"pairs_short_mode6", {2, 0, 6, 2, '#', 'F'}, 0, trunc},
        // Chunk table.
        {"chunk_no_variant", kM5, 0, trunc},
        {"chunk_variant_0", cat({kM5, {0}}), 0, "unsupported quality chunk variant 0; this archive needs a newer zelk"},
        {"chunk_variant_3", cat({kM6, {3, 2}}), 0,
         "unsupported quality chunk variant 3; this archive needs a newer zelk"},
        {"chunk_no_count", cat({kM5, {1}}), 0, vlong},
        {"chunk_count_cut", cat({kM5, {1, 0x80}}), 0, vlong},
        {"chunk_count_1", cat({kM5, {1, 1, 0, 0}}), 0, kMal + "chunk segment count out of range"},
        {"chunk_count_4097", cat({kM5, {2}, varint(4097)}), 0, kMal + "chunk segment count out of range"},
        {"chunk_count_0", cat({kM6, {2, 0}}), 0, kMal + "chunk segment count out of range"},
        {"chunk_no_warmup", cat({kM5, {1, 2}}), 0, vlong},
        {"chunk_segments_cut", cat({kM5, {1, 3, 0, 4, 4}}), 0, vlong},
        // Read lengths.
        {"lengths_no_count", kM0, 0, vlong},
        {"lengths_no_flag", cat({kM0, {3}}), 0, trunc},
        {"lengths_chunked_no_flag", cat({kM5, {1, 2, 0, 0, 0, 3}}), 0, trunc},
        {"repeat_count_too_large", cat({kM0, varint(0x10000001), {1}}), 0,
         kMal + "length count too large to allocate"},
        {"repeat_no_length", cat({kM0, {2, 1}}), 0, vlong},
        {"per_read_cut", cat({kM0, {3, 0, 5, 5}}), 0, vlong},
        {"per_read_over_long", cat({kM0, {1, 0}, Bytes(10, 0x80)}), 0, vlong},
        {"total_too_large_repeat", cat({kM0, {5, 1}, varint(0xFFFFFFFF)}), 0,
         kMal + "declared total length exceeds maximum"},
        {"total_too_large_per_read",
         cat({kM0, {5, 0}, varint(0xFFFFFFFF), varint(0xFFFFFFFF), varint(0xFFFFFFFF), varint(0xFFFFFFFF),
              varint(0xFFFFFFFF)}),
         0, kMal + "declared total length exceeds maximum"},
        // Sequence.
        {"mode1_without_sequence", cat({kM1, {2, 1, 4}}), 0, kMal + "sequence context requires the decoded sequence"},
        {"mode3_sequence_too_long", cat({kM3, {2, 1, 4}}), 9, kMal + "sequence context requires the decoded sequence"},
        {"mode5_sequence_short", cat({kM5, {1, 2, 4, 0, 0}, {2, 1, 4}}), 7,
         kMal + "sequence context requires the decoded sequence"},
        // Chunk table against the reads and payload.
        {"segments_sum_one_more", cat({kM5, {1, 2, 3, 1, 1}, {2, 1, 4}, {0}}), 8,
         kMal + "chunk segment lengths do not match the payload"},
        {"segments_sum_before_warmup", cat({kM5, {1, 2, 99, 1, 1}, {2, 1, 4}}), 8,
         kMal + "chunk segment lengths do not match the payload"},
        {"segments_overflow", cat({kM5, {1, 2, 0}, varint(~0ull), varint(1), {2, 1, 4}}), 8,
         kMal + "chunk segment lengths overflow"},
        {"warmup_past_block", cat({kM5, {1, 2, 9, 0, 0}, {2, 1, 4}}), 8, kMal + "chunk warmup boundary past the block"},
        {"warmup_inside_read", cat({kM5, {1, 2, 6, 0, 0}, {2, 1, 4}}), 8,
         kMal + "chunk warmup boundary not on a read boundary"},
        {"warmup_zero_first_read_nonempty", cat({kM5, {2, 2, 0, 0, 0}, {2, 1, 4}}), 8,
         kMal + "chunk warmup boundary not on a read boundary"},
    };
}

// Test names come from each case's name, so names must stay unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Quality, HeaderChecks, testing::ValuesIn(header_cases()),
                         [](const testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

// quality_declared reads the count and total that decoding yields, from the
// header alone, in every mode and both length forms; a header the decoder
// refuses declares nothing.
TEST(QualityHeader, declared_count_and_total_match_the_decode) {
    const test::QualityColumns illumina = test::quality_columns(test::illumina_reads(300));
    const test::QualityColumns nanopore = test::quality_columns(test::nanopore_reads(20));
    test::QualityColumns uniform = illumina;  // one length: the repeated form
    for (uint32_t& l : uniform.lengths) l = 40;
    // Resizing keeps qualities and bases equal to 40 per read, so the edited columns still encode
    // and decode consistently.
    uniform.qualities.resize(40 * uniform.lengths.size(), 'F');
    uniform.bases.resize(uniform.qualities.size(), 'A');
    for (const test::QualityColumns* c : {&illumina, &nanopore, static_cast<const test::QualityColumns*>(&uniform)}) {
        for (uint8_t mode : {0, 1, 3, 4, 5, 6}) {
            const Bytes coded = test::encode_quality_stream(*c, mode);
            // Called before any decode, with the header alone, so a match below shows the header
            // predicts the decode without running it.
            auto d = quality_declared(coded);
            ASSERT_TRUE(d.has_value()) << int(mode);
            auto r = decode_qualities(coded, c->bases);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(d->read_count, r->lengths.size()) << int(mode);
            EXPECT_EQ(d->total, r->qualities.size()) << int(mode);
        }
    }
    // 2^20 reads of 1 KiB from 11 bytes: declared, without building a list.
    auto big = quality_declared(cat({kM0, varint(1u << 20), {1}, varint(1024)}));
    ASSERT_TRUE(big.has_value());
    // 2^20 reads of 1024 bytes gives 2^30, which must be computed in 64 bits.
    EXPECT_EQ(big->read_count, 1u << 20);
    EXPECT_EQ(big->total, uint64_t{1} << 30);
    // Nothing declared: the decoder refuses the header too.
    for (const HeaderCase& c : header_cases())
        if (!quality_declared(c.coded)) EXPECT_NE(c.expected, "ok") << c.name;
    // Same count as repeat_count_too_large, so declaring refuses it just as decoding does.
    EXPECT_FALSE(quality_declared(cat({kM0, varint(0x10000001), {1}, varint(1)})).has_value());
    // 0x10000 reads of 0x80000 bytes is 2^16 times 2^19, a total of 2^35.
    EXPECT_FALSE(quality_declared(cat({kM0, varint(0x10000), {1}, varint(0x80000)})).has_value());  // 2^35
    // Three per-read lengths are declared but only two are present.
    EXPECT_FALSE(quality_declared(cat({kM0, varint(3), {0}, varint(5), varint(5)})).has_value());
}

// Streams without reads decode to nothing, whatever the payload, without a
// sequence; the chunked modes when their table fits an empty block.
TEST(QualityHeader, zero_reads) {
    // The fourth prefix is mode 4 with a one-symbol alphabet and its two table bytes; each prefix
    // is followed by a read count of 0 and flag 0.
    for (const Bytes& prefix : {kM0, kM1, kM3, Bytes{2, 0, 4, 1, '#', 0, 0}}) {
        for (const Bytes& payload : {Bytes{}, Bytes{0xFF, 0x13, 0x77, 0x00, 0x42}}) {
            auto r = decode_qualities(cat({prefix, {0, 0}, payload}), {});
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_TRUE(r->lengths.empty());
            EXPECT_TRUE(r->qualities.empty());
        }
    }
    // A chunked stream with a three-segment table and a three-byte payload still decodes to no
    // reads without any sequence.
    auto r5 = decode_qualities(cat({kM5, {2, 3, 0, 1, 0, 2}, {0, 1}, {7, 8, 9}}), {});
    ASSERT_TRUE(r5.ok()) << r5.error().to_string();
    EXPECT_TRUE(r5->lengths.empty());
    auto r6 = decode_qualities(cat({kM6, {1, 2, 0, 0, 0}, {0, 0}}), {});
    ASSERT_TRUE(r6.ok()) << r6.error().to_string();
    // Warmup 0 is accepted when the first read is empty.
    auto r7 = decode_qualities(cat({kM5, {1, 2, 0, 0, 0}, {2, 1, 0}}), {});
    ASSERT_TRUE(r7.ok()) << r7.error().to_string();
    EXPECT_EQ(r7->lengths, (std::vector<uint32_t>{0, 0}));
}

TEST(QualityHeader, alphabet_of_94_accepted) {
    // 94 is the top of the allowed 1-94 range; the symbols are bytes 33 to 126, and the two zeros
    // give zero reads.
    Bytes s = {2, 0, 0, 94};
    for (int i = 0; i < 94; ++i) s.push_back(static_cast<uint8_t>(33 + i));
    s.push_back(0);
    s.push_back(0);
    auto r = decode_qualities(s, {});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
}

// The repeated length keeps the low 32 bits of its varint.
TEST(QualityHeader, repeated_length_low_32_bits) {
    // 2^32 + 5 keeps its low 32 bits, 5, so two reads give 10 qualities.
    auto r = decode_qualities(cat({kM0, {2, 1}, varint((1ull << 32) + 5)}), {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->lengths, (std::vector<uint32_t>{5, 5}));
    EXPECT_EQ(r->qualities.size(), 10u);
    // An empty cursor has no count to read, so parsing fails instead of returning an empty list.
    ByteCursor c(Bytes{});
    EXPECT_FALSE(parse_read_lengths(c).ok());
}

TEST(QualityHeader, parse_chunk_table_fields) {
    // Variant 2, three segments, warmup 300, then lengths 1, 0 and 70000 (a three-byte varint);
    // the trailing 0xAA must stay unread.
    const Bytes t = cat({{2}, varint(3), varint(300), varint(1), varint(0), varint(70000), {0xAA}});
    ByteCursor c(t);
    auto r = parse_chunk_table(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->variant, 2);
    EXPECT_EQ(r->segment_count, 3u);
    EXPECT_EQ(r->warmup_length, 300u);
    EXPECT_EQ(r->segment_lengths, (std::vector<uint64_t>{1, 0, 70000}));
    // The cursor stops just before 0xAA, which shows the parser reads exactly its own fields.
    EXPECT_EQ(c.pos, t.size() - 1);
}

// Bytes after the last coded symbol are ignored.
TEST(QualityHeader, trailing_bytes_ignored) {
    const auto c = test::quality_columns(test::illumina_reads(200));
    // Chunked modes are left out here; the segments_sum cases show their segment lengths are
    // checked against the payload size.
    for (uint8_t mode : {0, 1, 3, 4}) {
        auto coded = test::encode_quality_stream(c, mode);
        const Bytes junk = {0x12, 0xFF, 0x00, 0x99, 0x31, 0x77, 0xAB, 0xCD};
        coded.insert(coded.end(), junk.begin(), junk.end());
        auto r = decode_qualities(coded, c.bases);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_TRUE(r->qualities == c.qualities) << int(mode);
    }
}

}  // namespace
}  // namespace zelk
