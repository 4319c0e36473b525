/*
 * Checks reflzma_decode against the test encoder encode_reflzma and against streams written one
 * decision at a time. data_cases feeds real read sets and edge inputs through encode and then
 * decode, and each case must round trip exactly. The ReflzmaStats from those same encodings are
 * summed to show that every symbol kind was emitted somewhere. Hand and HandModels drive the bare
 * range encoder from fresh probabilities to build streams the encoder would not write, such as a
 * match at position zero or a match that runs past n. A seeded loop then truncates and flips a
 * valid stream and requires each decode either to refuse or to return exactly n bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/range_encoder.h"
#include "support/seq_encoders.h"

namespace {

using zelk::reflzma_decode;
using zelk::test::encode_reflzma;
using zelk::test::ReflzmaStats;

// The check comes after the insert, so the result can pass limit by up to one read. The default
// SIZE_MAX keeps every read.
std::vector<uint8_t> concat(const std::vector<zelk::test::FastqRead>& reads, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    for (const auto& r : reads) {
        out.insert(out.end(), r.sequence.begin(), r.sequence.end());
        if (out.size() >= limit) break;
    }
    return out;
}

// Gives printable text for an assertion message: the error text, or "<ok>" when there is no error
// to show.
std::string text(const zelk::SeqResult<std::vector<uint8_t>>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// ---- Round trips. ----

struct DataCase {
    const char* name;
    std::vector<uint8_t> data;
};

std::vector<DataCase> data_cases() {
    std::vector<DataCase> c;
    c.push_back({"illumina", concat(zelk::test::illumina_reads())});
    c.push_back({"hiseq", concat(zelk::test::hiseq_reads())});
    c.push_back({"nanopore", concat(zelk::test::nanopore_reads(), 400000)});
    // Reads, their reverse complements and repeats interleaved: every kind of
    // repeated distance has something to find.
    {
        auto reads = zelk::test::illumina_reads(300);
        std::vector<uint8_t> d;
        // With 300 reads, i runs from 0 to 297. Each step appends read i, the first 40 bytes of
        // read i/2, an 'N', and then bytes 10 to 59 of read i/3, so the copied pieces point back
        // over varied distances. This relies on every read being at least 60 bytes long.
        for (size_t i = 0; i + 2 < reads.size(); ++i) {
            d.insert(d.end(), reads[i].sequence.begin(), reads[i].sequence.end());
            d.insert(d.end(), reads[i / 2].sequence.begin(), reads[i / 2].sequence.begin() + 40);
            d.push_back('N');
            d.insert(d.end(), reads[i / 3].sequence.begin() + 10, reads[i / 3].sequence.begin() + 60);
        }
        c.push_back({"mixed repeats", d});
    }
    {
        std::vector<uint8_t> d(300000);
        std::mt19937 rng(3);
        for (auto& b : d) b = static_cast<uint8_t>(rng());  // incompressible, every byte value
        c.push_back({"random bytes", d});
    }
    c.push_back({"one byte run", std::vector<uint8_t>(100000, 'A')});
    c.push_back({"single byte", {'G'}});
    return c;
}

TEST(ReflzmaRoundTrip, round_trip_real_reads_and_edge_inputs) {
    for (const auto& c : data_cases()) {
        ReflzmaStats st;
        const auto coded = encode_reflzma(c.data, &st);
        // n is the exact length of the original data, which is the number of bytes the decoder
        // must produce.
        auto got = reflzma_decode(coded, c.data.size());
        ASSERT_TRUE(got.ok()) << c.name << ": " << text(got);
        EXPECT_TRUE(*got == c.data) << c.name;
    }
}

TEST(ReflzmaRoundTrip, encoder_takes_every_path) {
    ReflzmaStats total;
    for (const auto& c : data_cases()) {
        ReflzmaStats st;
        const auto coded = encode_reflzma(c.data, &st);
        ASSERT_TRUE(reflzma_decode(coded, c.data.size()).ok());
        // Totals are summed over the whole set because each counter only has to be nonzero in at
        // least one case, not in every case.
        total.literals += st.literals;
        total.matched_literals += st.matched_literals;
        total.matches += st.matches;
        total.short_reps += st.short_reps;
        for (int i = 0; i < 4; ++i) total.reps[i] += st.reps[i];
        total.long_lengths += st.long_lengths;
        total.max_length = std::max(total.max_length, st.max_length);
        total.max_distance = std::max(total.max_distance, st.max_distance);
    }
    EXPECT_GT(total.literals, 0u);
    EXPECT_GT(total.matched_literals, 0u);
    EXPECT_GT(total.matches, 0u);
    EXPECT_GT(total.short_reps, 0u);
    // The four rep slots are counted separately, so each of them must be used somewhere.
    for (int i = 0; i < 4; ++i) EXPECT_GT(total.reps[i], 0u) << "rep" << i;
    EXPECT_GT(total.long_lengths, 0u);
    // Over all cases, the longest match must be exactly 273.
    EXPECT_EQ(total.max_length, 273u);
    EXPECT_GT(total.max_distance, 1u << 14) << "distances past the slot trees need direct bits";
}

// ---- Streams built symbol by symbol with the bare range encoder. ----

// A minimal writer of reflzma decisions, for hand-made streams: it keeps
// just the probabilities that the tests below touch.
struct Hand {
    zelk::test::RangeEncoder enc;
    // p is the probability of a 0 in units of 1/2048, and r is one 2048th of the current range.
    // After each bit, p moves 1/32 of the way toward the bit just seen. From 1024, a 0 gives 1024
    // + 32 = 1056 and a 1 gives 1024 - 32 = 992. The calls must follow the decoder's order of
    // decisions exactly, because every decision changes the coder state and the probability it
    // used.
    void bit(uint16_t& p, unsigned b) {
        const uint32_t r = enc.range() >> 11;
        if (b == 0) {
            enc.narrow(r, 0, p);
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
        } else {
            enc.narrow(r, p, 2048 - p);
            p = static_cast<uint16_t>(p - (p >> 5));
        }
    }
    // Writes v most significant bit first down a binary tree. m starts at 1 and becomes 2m + b, so
    // a tree of `bits` levels uses indices 1 to 2^bits - 1. For bits = 3 and v = 3 (011), the
    // nodes visited are 1, 2 and 5.
    void tree(std::vector<uint16_t>& probs, unsigned bits, uint32_t v) {
        uint32_t m = 1;
        for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
            const unsigned b = (v >> i) & 1;
            bit(probs[m], b);
            m = 2 * m + b;
        }
    }
};

// Fresh probabilities of the parts used here.
struct HandModels {
    // Only index 0 of these arrays is touched by the streams below.
    uint16_t is_match[12], is_rep[12];
    // An 8-bit tree uses nodes 1 to 255, so only the start of these 0x300 entries is used here.
    std::vector<uint16_t> lit0 = std::vector<uint16_t>(0x300, 1024);
    uint16_t choice = 1024;
    std::vector<uint16_t> low = std::vector<uint16_t>(8, 1024);
    std::vector<uint16_t> slot0 = std::vector<uint16_t>(64, 1024);
    HandModels() {
        // Every probability starts at 1024, even odds out of 2048. The hand streams read back
        // correctly only if the decoder starts from the same values.
        std::fill(std::begin(is_match), std::end(is_match), 1024);
        std::fill(std::begin(is_rep), std::end(is_rep), 1024);
    }
};

// Literal 'A' (coder 0, state 0) then a simple match of `len` (2..9) at
// distance 1 (slot 0, tree 0 since len - 2 = 0 only for len 2 ... min(len-2,3)).
std::vector<uint8_t> literal_then_match(uint32_t len) {
    Hand h;
    HandModels m;
    // Decision order: is_match 0 followed by the 8-bit literal tree, then is_match 1, is_rep 0,
    // choice 0, the 3-bit length and finally the 6-bit slot.
    h.bit(m.is_match[0], 0);
    h.tree(m.lit0, 8, 'A');
    h.bit(m.is_match[0], 1);
    h.bit(m.is_rep[0], 0);
    h.bit(m.choice, 0);
    // len - 2 must fit in three bits; for example, len 5 writes 3 (011).
    h.tree(m.low, 3, len - 2);
    std::vector<uint16_t> slot(64, 1024);
    h.tree(slot, 6, 0);  // tree min(len-2, 3) is fresh either way
    return h.enc.finish();
}

TEST(ReflzmaEdges, hand_made_streams) {
    // n = 0: empty whatever the input.
    auto r = reflzma_decode(std::vector<uint8_t>{1, 2, 3}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    // Empty input: every decision is 0, so n literal zeros.
    r = reflzma_decode({}, 5);
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(*r, std::vector<uint8_t>(5, 0));
    // 'A' then a distance-1 match of 5: six 'A'.
    const auto s = literal_then_match(5);
    r = reflzma_decode(s, 6);
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), "AAAAAA");
    // The match may end the output exactly, not pass it.
    r = reflzma_decode(literal_then_match(2), 3);
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), "AAA");
    // One literal plus three copied bytes makes 4 bytes against n = 3, so decode refuses.
    r = reflzma_decode(literal_then_match(3), 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "malformed sequence stream: reflzma: match past end");
    // Input after the last symbol is ignored.
    auto padded = literal_then_match(5);
    padded.insert(padded.end(), {0xAB, 0xCD, 0xEF, 0x12});
    r = reflzma_decode(padded, 6);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "AAAAAA");
}

TEST(ReflzmaEdges, match_at_position_zero_is_past_output) {
    Hand h;
    HandModels m;
    // No literal comes before this match, so distance 1 points before the start of the output.
    h.bit(m.is_match[0], 1);
    h.bit(m.is_rep[0], 0);
    h.bit(m.choice, 0);
    h.tree(m.low, 3, 0);
    h.tree(m.slot0, 6, 0);
    auto r = reflzma_decode(h.enc.finish(), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().detail, "reflzma: distance past output");
}

// ---- Damaged streams. ----

TEST(ReflzmaFuzz, truncated_and_flipped_streams_fail_cleanly) {
    auto data = concat(zelk::test::illumina_reads(200));
    const auto coded = encode_reflzma(data);
    std::mt19937 rng(41);
    size_t failures = 0;
    // Cut points grow by about an eighth each step. They go 0 to 8 one at a time, then 10, 12, 14,
    // 16, 19 and onward, which keeps the loop short on a long stream.
    for (size_t cut = 0; cut < coded.size(); cut += 1 + cut / 8) {
        auto r = reflzma_decode(std::span(coded.data(), cut), data.size());
        // A cut stream may still decode, since an empty input was shown above to decode as zero
        // decisions. When it does, only the length is checked.
        if (r.ok())
            EXPECT_EQ(r->size(), data.size());
        else
            ++failures;
    }
    for (int round = 0; round < 400; ++round) {
        auto s = coded;
        // XOR with a value from 1 to 255 always changes the chosen byte.
        s[rng() % s.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        auto r = reflzma_decode(s, data.size());
        if (r.ok())
            EXPECT_EQ(r->size(), data.size());
        else
            ++failures;
    }
    // At least one damaged stream must be refused.
    EXPECT_GT(failures, 0u);
}

}  // namespace
