/*
 * Tests the framing helpers the sequence decoders share: rANS and range-coded sub-streams, the
 * read layout of count, total and length list, offsets from lengths, and the exception pass. Each
 * reader takes a byte span and a position passed by reference, and on success moves the position
 * past what it consumed. Payloads are built by hand from varints and rans_encode output, and every
 * framing refusal reports the lroverlap text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rans/rans.h"
#include "seq/framing.h"
#include "support/range_encoder.h"

namespace {

using namespace zelk;

std::vector<uint8_t> varint(uint64_t v) {
    std::vector<uint8_t> out;
    while (v >= 0x80) out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F))), v >>= 7;
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// One rANS sub-stream: varint n, then for n > 0 varint m and m coded bytes.
std::vector<uint8_t> substream(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out = varint(bytes.size());
    // An empty sub-stream is just the varint 0, with no coded length and no coded bytes.
    if (bytes.empty()) return out;
    auto coded = rans_encode(bytes, RansOrder::Order0);
    append(out, varint(coded->size()));
    append(out, *coded);
    return out;
}

// A rANS sub-stream whose header declares `declared` bytes over the coding of `bytes`.
std::vector<uint8_t> substream_declaring(uint64_t declared, const std::vector<uint8_t>& bytes) {
    // Unlike substream, this writes the declared count even when it disagrees with the data, and
    // always follows it with a coded length.
    auto coded = rans_encode(bytes, RansOrder::Order0);
    std::vector<uint8_t> out = varint(declared);
    append(out, varint(coded->size()));
    append(out, *coded);
    return out;
}

std::vector<uint8_t> varints(std::initializer_list<uint64_t> vs) {
    std::vector<uint8_t> out;
    for (auto v : vs) append(out, varint(v));
    return out;
}

// The payload starts with a stray 0xEE and ends with 0x77. Reading from position 1 must consume
// exactly the two sub-streams and leave pos on the 0x77.
TEST(RansSubstream, reads_and_advances) {
    std::vector<uint8_t> payload = {0xEE};
    const std::vector<uint8_t> text{'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o'};
    append(payload, substream(text));
    append(payload, substream({}));
    payload.push_back(0x77);
    uint64_t pos = 1;
    auto a = read_rans_substream(payload, pos);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, text);
    const uint64_t before_empty = pos;
    auto b = read_rans_substream(payload, pos);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->empty());
    EXPECT_EQ(pos, before_empty + 1) << "an empty sub-stream is one byte";
    EXPECT_EQ(payload[pos], 0x77);
}

// Each damaged framing must fail, and after conversion to ArchiveError its text is the lroverlap
// message.
TEST(RansSubstream, malformed_framings_fail) {
    const std::vector<uint8_t> text(50, 'q');
    auto full = substream(text);
    std::vector<std::vector<uint8_t>> bad{
        {},                                           // no n
        {0x80},                                       // n cut
        varint(5),                                    // no m
        varints({5, 100}),                            // m past the payload
        varints({5, UINT64_MAX}),                     // position + m overflows
        substream_declaring(51, text),                // decodes to fewer bytes than declared
        substream_declaring(49, text),                // more than declared: the rANS bound refuses it
        std::vector<uint8_t>(full.begin(), full.end() - 1),  // coded bytes cut
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        uint64_t pos = 0;
        auto r = read_rans_substream(bad[i], pos);
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(ArchiveError(r.error()).to_string(), "malformed lroverlap block");
    }
}

// A range-coded sub-stream is a symbol count, a coded length, then the coded bytes.
// open_range_substream returns the count and a decoder over exactly len bytes, and moves pos past
// them. A fresh SymbolModel4 then has to decode the symbols that EncModel(4) encoded.
TEST(RangeSubstream, opens_over_its_own_bytes) {
    test::RangeEncoder enc;
    test::EncModel m(4);
    const std::vector<unsigned> symbols{0, 3, 3, 1, 2, 2, 2, 0, 1, 3};
    for (unsigned s : symbols) test::encode_symbol(enc, m, s);
    auto coded = enc.finish();
    std::vector<uint8_t> payload = varints({symbols.size(), coded.size()});
    append(payload, coded);
    payload.push_back(0xFF);  // the next sub-stream's bytes must not leak in
    payload.push_back(0xFF);
    uint64_t pos = 0;
    auto r = open_range_substream(payload, pos);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, symbols.size());
    EXPECT_EQ(pos, payload.size() - 2);
    EXPECT_EQ(r->second.len, coded.size());
    SymbolModel4 model;
    for (unsigned s : symbols) EXPECT_EQ(decode_symbol(model, r->second), s);

    // Refused: an empty span, a count without a length, a length of 9 past the end, and a length
    // that overflows the position.
    for (const auto& bad : {std::vector<uint8_t>{}, varint(3), varints({3, 9}), varints({3, UINT64_MAX})}) {
        uint64_t p = 0;
        EXPECT_FALSE(open_range_substream(bad, p).ok());
    }
}

// Count 3 and total 15, with the lengths held in a rANS sub-stream of varints 4, 0, 11, 99. Only
// three lengths are taken, summing to 15, and the offsets are running sums with a leading 0. pos
// still ends after the whole sub-stream.
TEST(ReadLayout, parses_lengths_and_offsets) {
    std::vector<uint8_t> payload = varints({3, 15});
    append(payload, substream(varints({4, 0, 11, 99})));  // one extra varint, ignored
    uint64_t pos = 0;
    auto r = parse_read_layout(payload, pos, payload.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->n_reads, 3u);
    EXPECT_EQ(r->total, 15u);
    EXPECT_EQ(r->lengths, (std::vector<uint32_t>{4, 0, 11}));
    EXPECT_EQ(r->offsets, (std::vector<uint64_t>{0, 4, 4, 15}));
    EXPECT_EQ(pos, payload.size());
}

TEST(ReadLayout, length_and_total_bounds) {
    // The third argument to parse_read_layout is the payload length the total is bounded by; 0
    // here means the real payload size.
    auto layout = [](uint64_t n, uint64_t total, const std::vector<uint8_t>& lens, uint64_t payload_len = 0) {
        std::vector<uint8_t> payload = varints({n, total});
        append(payload, substream(lens));
        uint64_t pos = 0;
        return parse_read_layout(payload, pos, payload_len ? payload_len : payload.size());
    };
    // A length of 2^32 - 1 is a u32; 2^32 is not.
    EXPECT_TRUE(layout(1, 0xFFFFFFFF, varint(0xFFFFFFFF), 1u << 20).ok());
    EXPECT_FALSE(layout(1, uint64_t{1} << 32, varint(uint64_t{1} << 32), 1u << 20).ok());
    // Lengths must sum to the total.
    EXPECT_FALSE(layout(2, 10, varints({4, 5})).ok());
    // Too few lengths in the list.
    EXPECT_FALSE(layout(3, 9, varints({4, 5})).ok());
    // A total of (P + 1) * 2^14 is accepted, one more is refused.
    const uint64_t p = 100;
    // With p = 100 the limit is 101 × 16384 = 1654784 bases.
    EXPECT_TRUE(layout(1, (p + 1) * 16384, varint((p + 1) * 16384), p).ok());
    EXPECT_FALSE(layout(1, (p + 1) * 16384 + 1, varint((p + 1) * 16384 + 1), p).ok());
    // A read count far beyond the list is refused without reserving for it.
    EXPECT_FALSE(layout(uint64_t{1} << 60, 5, varint(5)).ok());
    // Missing fields.
    for (const auto& bad : {std::vector<uint8_t>{}, varint(2), varints({2, 5})}) {
        // Refused: an empty span, a count alone, and a count and total without the length list.
        uint64_t pos = 0;
        EXPECT_FALSE(parse_read_layout(bad, pos, bad.size()).ok());
    }
}

TEST(ReadLayout, offsets_must_reach_total) {
    // An empty list with a total of 0 gives {0}; 1 + 2 = 3 against 4 is refused. Two maximal u32
    // lengths sum to 0x1FFFFFFFE, so the offsets must be summed in 64 bits.
    auto r = offsets_from_lengths(std::vector<uint32_t>{}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::vector<uint64_t>{0});
    EXPECT_FALSE(offsets_from_lengths(std::vector<uint32_t>{1, 2}, 4).ok());
    r = offsets_from_lengths(std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF}, 0x1FFFFFFFEull);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->back(), 0x1FFFFFFFEull);
}

TEST(ExceptionPass, applies_in_order_and_checks_positions) {
    std::vector<uint8_t> out(10, 'A');
    // Three bytes, five deltas: two deltas ignored; a zero delta rewrites.
    ASSERT_TRUE(apply_exceptions(out, varints({2, 0, 7, 1, 1}), std::vector<uint8_t>{'x', 'y', 'z'}).ok());
    // Positions accumulate: deltas 2, 0, 7 put x at 2, then y at 2 over it, then z at 9.
    EXPECT_EQ(std::string(out.begin(), out.end()), "AAyAAAAAAz");
    // Three bytes, two deltas: fails.
    EXPECT_FALSE(apply_exceptions(out, varints({1, 1}), std::vector<uint8_t>{'x', 'y', 'z'}).ok());
    // A position at total fails; wrapping past 2^64 lands back inside.
    EXPECT_FALSE(apply_exceptions(out, varints({10}), std::vector<uint8_t>{'x'}).ok());
    std::vector<uint8_t> o2(4, 'A');
    // Position 3 takes x, then 3 + UINT64_MAX wraps to 2 and takes y, giving AAyx.
    ASSERT_TRUE(apply_exceptions(o2, varints({3, UINT64_MAX}), std::vector<uint8_t>{'x', 'y'}).ok());
    EXPECT_EQ(std::string(o2.begin(), o2.end()), "AAyx");
    // No exceptions: nothing read, nothing changed.
    EXPECT_TRUE(apply_exceptions(o2, {}, {}).ok());
}

// 300 random lengths under 5000 (seed 8). Every proper prefix must fail and only the full payload
// may parse. The payload length passed stays the full size, so prefixes fail on missing bytes, not
// on the total bound. After a byte flip, any success must keep offsets.back() equal to total and
// pos inside the span.
TEST(FramingFuzz, truncated_layouts_fail_cleanly) {
    std::mt19937 rng(8);
    std::vector<uint8_t> lens;
    uint64_t total = 0;
    for (int i = 0; i < 300; ++i) {
        const uint32_t l = rng() % 5000;
        append(lens, varint(l));
        total += l;
    }
    std::vector<uint8_t> payload = varints({300, total});
    append(payload, substream(lens));
    for (size_t cut = 0; cut <= payload.size(); ++cut) {
        uint64_t pos = 0;
        auto r = parse_read_layout(std::span(payload.data(), cut), pos, payload.size());
        EXPECT_EQ(r.ok(), cut == payload.size()) << cut;
    }
    for (int round = 0; round < 300; ++round) {
        auto s = payload;
        s[rng() % s.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        uint64_t pos = 0;
        auto r = parse_read_layout(s, pos, s.size());
        if (r.ok()) {
            EXPECT_EQ(r->offsets.back(), r->total);
            EXPECT_LE(pos, s.size());
        }
    }
}

}  // namespace
