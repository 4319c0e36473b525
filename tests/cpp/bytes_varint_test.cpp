// Varint readers and zigzag: values, refusals and where the position ends.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bytes/byte_cursor.h"

namespace zelk {
namespace {

// One row of the table, checked against all three readers; end_pos is where the reader's position
// must stand after the read, whether it succeeded or failed.
struct VarintCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t value;    // when ok
    uint64_t end_pos;  // position after the read, success or failure
};

// n copies of b followed by tail: repeat(0xFF, 9, {0x01}) gives ten bytes, nine continuation bytes
// and a final 0x01.
std::vector<uint8_t> repeat(uint8_t b, size_t n, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> v(n, b);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Nine 0xFF bytes give 63 one bits and a tenth byte of 0x01 sets bit 63, so the value is all ones;
// a tenth byte of 0x7F decodes to the same value, so only its lowest bit counts. A continuation
// flag on the tenth byte fails at position 10, and every failing row, truncation included, reports
// the "varint too long" text.
const VarintCase kCases[] = {
    {"empty", {}, false, 0, 0},
    {"zero", {0x00}, true, 0, 1},
    {"max_one_byte", {0x7F}, true, 127, 1},
    {"two_bytes_128", {0x80, 0x01}, true, 128, 2},
    {"non_minimal_zero", {0x80, 0x00}, true, 0, 2},
    {"trailing_bytes_not_read", {0x05, 0xFF, 0xFF}, true, 5, 1},
    {"ten_bytes_all_ones", repeat(0xFF, 9, {0x01}), true, 0xFFFFFFFFFFFFFFFFull, 10},
    {"tenth_byte_high_bits_ignored", repeat(0xFF, 9, {0x7F}), true, 0xFFFFFFFFFFFFFFFFull, 10},
    {"bit_63_alone", repeat(0x80, 9, {0x01}), true, 0x8000000000000000ull, 10},
    {"tenth_byte_continues", repeat(0x80, 10, {0x00}), false, 0, 10},
    {"cut_after_continuation", {0x80, 0x80}, false, 0, 2},
    {"cut_nine_bytes", repeat(0xFF, 9), false, 0, 9},
};

class VarintReaders : public ::testing::TestWithParam<VarintCase> {};

// next_varint, read_token_varint and read_varint_at must agree on value, on failure and on the end
// position; read_token_varint wraps the same failure as a Malformed NamesError whose text carries
// the name-stream prefix.
TEST_P(VarintReaders, value_and_position_agree_across_readers) {
    const VarintCase& c = GetParam();
    const uint8_t* data = c.bytes.data();
    const uint64_t len = c.bytes.size();

    ByteCursor cur(data, len);
    auto v = next_varint(cur);
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
        EXPECT_EQ(v.value(), c.value);
    } else {
        EXPECT_STREQ(v.error(), "varint too long");
    }
    EXPECT_EQ(cur.pos, c.end_pos);

    ByteCursor cur2(data, len);
    auto t = read_token_varint(cur2);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
        EXPECT_EQ(t.value(), c.value);
    } else {
        EXPECT_EQ(t.error().kind, NamesError::Kind::Malformed);
        EXPECT_EQ(t.error().to_string(), "malformed name stream: varint too long");
    }
    EXPECT_EQ(cur2.pos, c.end_pos);

    // read_varint_at returns an (ok, value) pair and moves pos through its reference instead of a
    // cursor.
    uint64_t pos = 0;
    auto [ok, value] = read_varint_at(data, len, pos);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) EXPECT_EQ(value, c.value);
    EXPECT_EQ(pos, c.end_pos);
}

INSTANTIATE_TEST_SUITE_P(Cases, VarintReaders, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start at or past the end fails without moving the position, unlike a varint cut partway, which
// leaves the position at the end of the buffer.
TEST(Varint, position_at_or_past_end_is_unchanged_on_failure) {
    const uint8_t data[] = {0x01, 0x02};
    for (uint64_t start : {2ull, 3ull, 100ull}) {
        ByteCursor c(data, 2, start);
        EXPECT_FALSE(next_varint(c).ok());
        EXPECT_EQ(c.pos, start);
        uint64_t p = start;
        EXPECT_FALSE(read_varint_at(data, 2, p).first);
        EXPECT_EQ(p, start);
    }
}

TEST(Varint, eleventh_byte_never_read) {
    // Ten continuation bytes at the very end of a buffer: a read of an
    // eleventh byte would run past the allocation (caught under ASan).
    std::vector<uint8_t> heap(10, 0x80);
    uint64_t p = 0;
    EXPECT_FALSE(read_varint_at(heap.data(), heap.size(), p).first);
    EXPECT_EQ(p, 10u);
}

// Eight values written back to back and then one extra byte: each read must resume exactly where
// the last one ended, and rest() then yields only the 0xAB byte; a position past the end gives an
// empty rest rather than a failure.
TEST(Varint, consecutive_reads_and_rest) {
    std::vector<uint8_t> buf;
    const uint64_t values[] = {0, 1, 127, 128, 300, 1ull << 35, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull};
    for (uint64_t v : values) append_varint(buf, v);
    buf.push_back(0xAB);
    ByteCursor c(buf.data(), buf.size());
    for (uint64_t v : values) {
        auto r = next_varint(c);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), v);
    }
    auto tail = rest(c);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0], 0xAB);
    c.pos = buf.size() + 5;
    EXPECT_TRUE(rest(c).empty());
}

// Seven bits go in each byte, so 16383 (2^14 - 1) still fits in two bytes, 16384 needs three, and
// the full 64-bit value needs ten.
TEST(Varint, writer_uses_shortest_form) {
    const std::pair<uint64_t, size_t> cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3},
                                                 {0xFFFFFFFFFFFFFFFFull, 10}};
    for (auto [v, n] : cases) {
        std::vector<uint8_t> b;
        append_varint(b, v);
        EXPECT_EQ(b.size(), n) << v;
    }
}

// Zigzag interleaves signs: 0, -1, 1, -2 map to 0, 1, 2, 3, so the int64 maximum lands on 2^64 - 2
// and the minimum on 2^64 - 1.
TEST(Zigzag, worked_values_and_round_trip) {
    EXPECT_EQ(zigzag_encode(0), 0u);
    EXPECT_EQ(zigzag_encode(-1), 1u);
    EXPECT_EQ(zigzag_encode(1), 2u);
    EXPECT_EQ(zigzag_encode(-2), 3u);
    EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::max()), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::min()), 0xFFFFFFFFFFFFFFFFull);
    for (int64_t x : {int64_t{0}, int64_t{-1}, int64_t{1}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), int64_t{123456789}, int64_t{-987654321}})
        EXPECT_EQ(zigzag_decode(zigzag_encode(x)), x);
}

}  // namespace
}  // namespace zelk
