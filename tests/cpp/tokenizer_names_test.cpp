// Names stream: round trips on real read names, the encoder's exact layout
// (checked by a field reader written here from the stream format, not by the
// decoder), hand-built streams for decoder paths the encoder never writes,
// every refusal with its message, and a seeded damage loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rans/rans.h"
#include "support/fastq.h"
#include "tokenizer/names.h"

namespace {

using zelk::decode_names;
using zelk::encode_names;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// These are the op symbols as written to the run symbol block. HandStream, ParsedStream and the
// expectations below all use these values.
constexpr uint8_t MATCH = 0, STRING = 1, NUMERIC = 2, DELTA = 3;

// ---- Small format helpers, written from the stream description ---------------

void put_varint(Bytes& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
}

// Concatenates the varints of vs, giving the raw contents of a varint block such as token counts,
// string lengths or numeric values.
Bytes varints(std::initializer_list<uint64_t> vs) {
    Bytes out;
    for (uint64_t v : vs) put_varint(out, v);
    return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Always codes with order 0. On failure it marks the test failed and returns an empty block, so
// the stream still builds.
Bytes rans0(const Bytes& raw) {
    auto r = zelk::rans_encode(raw.data(), raw.size(), zelk::RansOrder::Order0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : Bytes{};
}

// A names stream assembled field by field. Blocks hold raw contents and are
// rANS-coded (order 0) when the stream is built; `raw_blocks` replaces a
// block's coded form with given bytes for damage tests.
struct HandStream {
    uint64_t n = 0;
    Bytes token_counts, string_lengths, string_bytes, numeric_values, pads;
    // Each column keeps its own (op, run length) pairs, and its own planes with one raw block per
    // plane.
    std::array<std::vector<std::pair<uint8_t, uint64_t>>, 64> runs;
    std::array<std::vector<Bytes>, 64> planes;
    Bytes trailing;
    std::array<Bytes, 3> op_extra;  // appended to the counts, symbols, lengths blocks

    void run(unsigned col, uint8_t op, uint64_t len) { runs[col].push_back({op, len}); }

    // Fields follow in the decoder's order: version byte 1, varint n, the five length-prefixed
    // blocks and the three op blocks. Then, for each of the 64 columns, come a plane count and
    // that column's plane blocks. Trailing bytes go last, outside any block.
    Bytes build() const {
        Bytes out{1};
        put_varint(out, n);
        auto block = [&](const Bytes& raw) {
            Bytes coded = rans0(raw);
            put_varint(out, coded.size());
            out.insert(out.end(), coded.begin(), coded.end());
        };
        block(token_counts);
        block(string_lengths);
        block(string_bytes);
        block(numeric_values);
        block(pads);
        Bytes counts, syms, lengths;
        // Every column writes its run count, even when empty, so the raw counts block always
        // starts with 64 varints. Symbols take one byte per run and lengths one varint per run,
        // all in column order.
        for (const auto& col : runs) {
            put_varint(counts, col.size());
            for (auto [op, len] : col) {
                syms.push_back(op);
                put_varint(lengths, len);
            }
        }
        // Extras are appended before coding, so they sit inside the decoded contents of each
        // block, not after the stream.
        counts.insert(counts.end(), op_extra[0].begin(), op_extra[0].end());
        syms.insert(syms.end(), op_extra[1].begin(), op_extra[1].end());
        lengths.insert(lengths.end(), op_extra[2].begin(), op_extra[2].end());
        block(counts);
        block(syms);
        block(lengths);
        for (const auto& col : planes) {
            put_varint(out, col.size());
            for (const auto& p : col) block(p);
        }
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

std::string message_of(const zelk::NamesError& e) { return e.to_string(); }

// On success this returns a marker holding the name count, so an EXPECT_EQ against an error
// message still prints what came back.
std::string decode_error(const Bytes& stream) {
    auto r = decode_names(stream);
    if (r.ok()) return "<decoded " + std::to_string(r.value().size()) + " names>";
    return message_of(r.error());
}

std::string names_msg(const char* text) { return std::string("malformed name stream: ") + text; }

// On failure this records a test failure and returns an empty stream.
Bytes encode(const Names& names) {
    auto r = encode_names(std::span<const std::string>(names));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : Bytes{};
}

Names names_of(const std::vector<zelk::test::FastqRead>& reads) {
    Names out;
    for (const auto& r : reads) out.push_back(r.name);
    return out;
}

// Counts runs of digits and runs of non-digits. For example, "r12x" gives r, 12 and x, three
// tokens, while an empty string gives none. The unsigned char casts keep negative char values away
// from std::isdigit.
size_t token_count(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (i == 0 || (std::isdigit(static_cast<unsigned char>(s[i])) != 0) !=
                          (std::isdigit(static_cast<unsigned char>(s[i - 1])) != 0))
            ++n;
    return n;
}

// ---- Round trips -------------------------------------------------------------

struct NameSet {
    const char* label;
    Names names;
};

Names sra_names() {
    Names out;
    // Every number changes from one name to the next, and i & 1 alternates the suffix between /2
    // and /1.
    for (int i = 1; i <= 300; ++i)
        out.push_back("SRR1234567." + std::to_string(i) + " HWI-ST1234:8:1101:" + std::to_string(1200 + 7 * i) + ":" +
                      std::to_string(2000 + (i * 37) % 500) + "/" + std::to_string(1 + (i & 1)));
    return out;
}

Names pacbio_names() {
    Names out;
    // Each value gives two names: one ending in /ccs and one ending in 0_ followed by a number.
    for (int zmw = 4; zmw < 4000; zmw += 13) {
        out.push_back("m64011_190830_220126/" + std::to_string(zmw) + "/ccs");
        out.push_back("m64011_190830_220126/" + std::to_string(zmw) + "/0_" + std::to_string(500 + zmw % 97));
    }
    return out;
}

Names pathological_names() {
    Names out = {"", "", "r1", "", "0", "00", "000", "0000000001", "007", "008", "007",
                 "123456789012345678",       // 18 digits: a number
                 "1234567890123456789",      // 19 digits: text
                 "99999999999999999999999",  // 23 digits: text
                 "999999999999999999", "000000000000000000", "1", "x", "x", "x1y2", "x1y", "x12y2z",
                 std::string("\x80\xff\xfe" "12\xc3\xa9t\xe9", 9), std::string("a\0b", 3), std::string(1, '\0'),
                 "-5", "1-2-3", std::string(300, 'A'), std::string(300, '7')};
    // A few names with more than 64 tokens, few enough that column 63 holds
    // no more ops than there are names.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "a" + std::to_string(i);  // 80 tokens
    out.push_back(many);
    out.push_back(many);
    // Changes the first number from 0 to 9, so this copy differs from the two before it in one
    // token.
    many[1] = '9';
    out.push_back(many);
    // Each long name has tokens 63 to 79, which puts 17 ops in column 63, or 51 across the three.
    // The 30 short names bring the set to 62 names, above that count.
    for (int i = 0; i < 30; ++i) out.push_back("tail" + std::to_string(i));
    return out;
}

Names all_digit_names() {
    Names out;
    std::mt19937_64 rng(5);
    // The first group is numbers under 10^12. The second concatenates two 64-bit values so the
    // digit runs can pass the numeric limit.
    for (int i = 0; i < 200; ++i) out.push_back(std::to_string(rng() % 1000000000000ull));
    for (int i = 0; i < 50; ++i) out.push_back(std::to_string(rng()) + std::to_string(rng()));  // 19+ digits
    return out;
}

Names nanopore_short_names() {
    // Real Nanopore names of at most 64 tokens; longer ones cannot round trip
    // (see nanopore_names_overflow_column_63).
    Names out;
    for (const auto& r : zelk::test::nanopore_reads())
        if (token_count(r.name) <= 64) out.push_back(r.name);
    return out;
}

// Each NameSet is encoded and then decoded. Its label becomes the test name, so labels must be
// valid and unique identifiers.
class RoundTrip : public ::testing::TestWithParam<NameSet> {};

TEST_P(RoundTrip, decode_returns_encoded_names) {
    const Names& names = GetParam().names;
    // Only the "none" set may be empty. Any other empty set would mean its reads failed to load,
    // and the round trip would pass with nothing checked.
    ASSERT_FALSE(names.empty() && std::string(GetParam().label) != "none");
    Bytes stream = encode(names);
    auto r = decode_names(stream);
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), names);
    // Same names, same bytes.
    EXPECT_EQ(encode(names), stream);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RoundTrip,
    ::testing::Values(NameSet{"illumina", names_of(zelk::test::illumina_reads())},
                      NameSet{"hiseq", names_of(zelk::test::hiseq_reads())},
                      NameSet{"nanopore_up_to_64_tokens", nanopore_short_names()},
                      NameSet{"sra", sra_names()}, NameSet{"pacbio", pacbio_names()},
                      NameSet{"pathological", pathological_names()}, NameSet{"all_digits", all_digit_names()},
                      NameSet{"none", {}}, NameSet{"one_empty", {""}}, NameSet{"single", {"read"}},
                      NameSet{"interleaved_platforms",
                              [] {
                                  Names a = names_of(zelk::test::illumina_reads(100));
                                  Names b = sra_names();
                                  Names out;
                                  for (size_t i = 0; i < 100; ++i) {
                                      out.push_back(a[i]);
                                      out.push_back(b[i]);
                                  }
                                  return out;
                              }()}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NamesRoundTrip, nanopore_names_overflow_column_63) {
    // Real Nanopore names reach 71 tokens; their ops from index 63 on all
    // share column 63, which then holds more ops than there are names.
    Names names = names_of(zelk::test::nanopore_reads());
    // Confirms the premise: without a name of more than 64 tokens, this refusal would not be
    // reached.
    ASSERT_GT(std::count_if(names.begin(), names.end(), [](auto& s) { return token_count(s) > 64; }), 0);
    EXPECT_EQ(decode_error(encode(names)), names_msg("op run too long"));
}

TEST(NamesRoundTrip, one_name_of_more_than_64_tokens_is_refused) {
    std::string name;
    for (int i = 0; i < 33; ++i) name += "x" + std::to_string(i);  // 66 tokens: 3 ops in column 63
    EXPECT_EQ(decode_error(encode({name})), names_msg("op run too long"));
    // With as many names as column 63 ops it decodes.
    Names three = {name, "y", "z"};
    auto r = decode_names(encode(three));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), three);
}

// ---- The encoder's layout, read back field by field --------------------------

// Splits a names stream into its fields, decoding each block with rANS and
// checking that the block was coded with the smaller rANS order.
struct ParsedStream {
    uint64_t n = 0;
    Bytes token_counts, string_lengths, string_bytes, numeric_values, pads;
    std::array<std::vector<std::pair<uint8_t, uint64_t>>, 64> runs;
    std::array<std::vector<Bytes>, 64> planes;
    size_t end = 0;
};

// Reads varints from s at pos. Past the end it records a failure and returns 0, so parsing
// continues and reports every field that disagrees.
struct Reader {
    const Bytes& s;
    size_t pos = 0;
    uint64_t varint() {
        uint64_t v = 0;
        for (int k = 0;; ++k) {
            EXPECT_LT(pos, s.size());
            if (pos >= s.size()) return 0;
            uint8_t b = s[pos++];
            v |= uint64_t(b & 0x7F) << (7 * k);
            if (!(b & 0x80)) return v;
        }
    }
    // Decodes one length-prefixed block with no output bound. It then re-encodes the contents with
    // rans_encode_smallest and requires the same bytes, which checks both the order the encoder
    // chose and that its output is repeatable.
    Bytes block() {
        uint64_t len = varint();
        EXPECT_LE(pos + len, s.size());
        Bytes coded(s.begin() + pos, s.begin() + pos + len);
        pos += len;
        auto raw = zelk::rans_decode(coded.data(), coded.size(), UINT64_MAX);
        EXPECT_TRUE(raw.ok());
        if (!raw.ok()) return {};
        auto smallest = zelk::rans_encode_smallest(raw.value().data(), raw.value().size());
        EXPECT_TRUE(smallest.ok() && smallest.value() == coded) << "block not coded with the smaller order";
        return raw.value();
    }
};

// Reads the fields in the same order HandStream::build writes them, after requiring byte 0 to be
// version 1.
ParsedStream parse(const Bytes& s) {
    ParsedStream p;
    Reader r{s};
    EXPECT_EQ(s.at(0), 1);
    r.pos = 1;
    p.n = r.varint();
    p.token_counts = r.block();
    p.string_lengths = r.block();
    p.string_bytes = r.block();
    p.numeric_values = r.block();
    p.pads = r.block();
    Bytes counts = r.block(), syms = r.block(), lengths = r.block();
    // Counts and lengths are varint streams, each read with its own Reader. Symbols are one byte
    // per run, taken in column order through si.
    Reader cr{counts}, lr{lengths};
    size_t si = 0;
    for (auto& col : p.runs) {
        uint64_t k = cr.varint();
        for (uint64_t i = 0; i < k; ++i) col.push_back({syms.at(si++), lr.varint()});
    }
    // All three op blocks must be used up exactly, because the encoder leaves no spare entries in
    // them.
    EXPECT_EQ(cr.pos, counts.size());
    EXPECT_EQ(si, syms.size());
    EXPECT_EQ(lr.pos, lengths.size());
    for (auto& col : p.planes) {
        uint64_t w = r.varint();
        for (uint64_t i = 0; i < w; ++i) col.push_back(r.block());
    }
    // Tests compare end with the stream size to show that nothing follows the last plane.
    p.end = r.pos;
    return p;
}

using Runs = std::vector<std::pair<uint8_t, uint64_t>>;

TEST(NamesEncoder, counter_names_become_match_and_delta_runs) {
    // Each name splits into "r" and a number. Column 0 writes "r" once and matches it twice, while
    // column 1 writes 1 and then two deltas of +1.
    Bytes s = encode({"r1", "r2", "r3"});
    ParsedStream p = parse(s);
    EXPECT_EQ(p.end, s.size());
    EXPECT_EQ(p.n, 3u);
    EXPECT_EQ(p.token_counts, varints({2, 2, 2}));
    EXPECT_EQ(p.string_lengths, varints({1}));
    EXPECT_EQ(p.string_bytes, bytes_of("r"));
    EXPECT_EQ(p.numeric_values, varints({1}));
    // There is one pad per NUMERIC or DELTA op, and all are zero here because no number has
    // leading zeros.
    EXPECT_EQ(p.pads, Bytes({0, 0, 0}));
    EXPECT_EQ(p.runs[0], (Runs{{STRING, 1}, {MATCH, 2}}));
    EXPECT_EQ(p.runs[1], (Runs{{NUMERIC, 1}, {DELTA, 2}}));
    for (unsigned c = 2; c < 64; ++c) EXPECT_TRUE(p.runs[c].empty());
    EXPECT_EQ(p.planes[1], std::vector<Bytes>({Bytes{2, 2}}));  // zigzag(+1) twice, one plane
    for (unsigned c = 0; c < 64; ++c) EXPECT_TRUE(c == 1 || p.planes[c].empty()) << c;
}

TEST(NamesEncoder, leading_zeros_go_to_pads) {
    // "008" is 8 with two extra zeros, "007" is 7 with two, "0" is 0 with none and "000" is 0 with
    // two. "x" is text, so there are four pads for the four numeric ops.
    ParsedStream p = parse(encode({"008", "007", "0", "000", "x"}));
    EXPECT_EQ(p.runs[0], (Runs{{NUMERIC, 1}, {DELTA, 3}, {STRING, 1}}));
    EXPECT_EQ(p.numeric_values, varints({8}));
    EXPECT_EQ(p.pads, Bytes({2, 2, 0, 2}));
    // 7-8 = -1 -> 1; 0-7 = -7 -> 13; 0-0 -> 0.
    EXPECT_EQ(p.planes[0], std::vector<Bytes>({Bytes{1, 13, 0}}));
}

TEST(NamesEncoder, digit_runs_of_19_are_text_of_18_numbers) {
    // An 18-digit value stays below 10^18, well within a signed 64-bit integer. A 19-digit run is
    // kept as text.
    ParsedStream p = parse(encode({"1234567890123456789", "123456789012345678"}));
    EXPECT_EQ(p.runs[0], (Runs{{STRING, 1}, {NUMERIC, 1}}));
    EXPECT_EQ(p.string_bytes, bytes_of("1234567890123456789"));
    EXPECT_EQ(p.numeric_values, varints({123456789012345678ull}));
}

TEST(NamesEncoder, empty_name_resets_previous_tokens) {
    // The empty second name leaves no previous tokens, so the third name cannot MATCH. It writes
    // "a" and 1 again as new STRING and NUMERIC ops.
    ParsedStream p = parse(encode({"a1", "", "a1"}));
    EXPECT_EQ(p.token_counts, varints({2, 0, 2}));
    EXPECT_EQ(p.runs[0], (Runs{{STRING, 2}}));
    EXPECT_EQ(p.runs[1], (Runs{{NUMERIC, 2}}));
}

TEST(NamesEncoder, delta_planes_cover_the_largest_value) {
    // Differences 0x1_0000 and -1: zigzag 0x2_0000 and 1, so three planes.
    ParsedStream p = parse(encode({"a5", "a65541", "a65540"}));
    ASSERT_EQ(p.planes[1].size(), 3u);
    // Plane k holds byte k of each zigzag value, low byte first. 0x2_0000 gives 00 00 02 and 1
    // gives 01 00 00, reading down the three planes.
    EXPECT_EQ(p.planes[1][0], Bytes({0x00, 0x01}));
    EXPECT_EQ(p.planes[1][1], Bytes({0x00, 0x00}));
    EXPECT_EQ(p.planes[1][2], Bytes({0x02, 0x00}));
    // All differences zero still give one plane.
    ParsedStream z = parse(encode({"a5x", "a5y"}));
    EXPECT_TRUE(z.planes[1].empty());  // MATCH, no delta
    // "5" and "05" hold the same value with different pads. So column 1 uses a DELTA of 0 rather
    // than MATCH, and pads records 0 and then 1.
    ParsedStream q = parse(encode({"a5", "b05"}));
    EXPECT_EQ(q.planes[1], std::vector<Bytes>({Bytes{0}}));
    EXPECT_EQ(q.pads, Bytes({0, 1}));
}

TEST(NamesEncoder, ops_from_index_63_share_column_63) {
    std::string name;
    // t0 to t34 make 70 tokens: even indices are "t" and odd indices are numbers. Index 62 is "t",
    // and indices 63 to 69, seven ops alternating number and text, all go to column 63.
    for (int i = 0; i < 35; ++i) name += "t" + std::to_string(i);  // 70 tokens
    ParsedStream p = parse(encode({name}));
    EXPECT_EQ(p.runs[62], (Runs{{STRING, 1}}));
    EXPECT_EQ(p.runs[63], (Runs{{NUMERIC, 1}, {STRING, 1}, {NUMERIC, 1}, {STRING, 1}, {NUMERIC, 1}, {STRING, 1},
                                {NUMERIC, 1}}));
}

TEST(NamesEncoder, no_names_layout) {
    Bytes s = encode({});
    // Each empty block is expected as a length of 9 followed by nine zero bytes.
    Bytes empty9 = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes expect = {1, 0};
    for (int i = 0; i < 5; ++i) {
        expect.push_back(9);
        expect.insert(expect.end(), empty9.begin(), empty9.end());
    }
    // Even with no names, the counts block holds 64 zero run counts, so it is coded like any other
    // block.
    Bytes zero_counts(64, 0);
    auto counts = zelk::rans_encode_smallest(zero_counts.data(), zero_counts.size());
    ASSERT_TRUE(counts.ok());
    put_varint(expect, counts.value().size());
    expect.insert(expect.end(), counts.value().begin(), counts.value().end());
    for (int i = 0; i < 2; ++i) {
        expect.push_back(9);
        expect.insert(expect.end(), empty9.begin(), empty9.end());
    }
    // The 64 zero plane counts, one byte each, end the stream.
    expect.insert(expect.end(), 64, 0);
    EXPECT_EQ(s, expect);
    auto r = decode_names(s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
}

TEST(NamesEncoder, string_view_and_string_inputs_agree) {
    Names names = names_of(zelk::test::hiseq_reads(200));
    // string_view input must give output byte for byte equal to std::string input.
    std::vector<std::string_view> views(names.begin(), names.end());
    auto a = encode_names(std::span<const std::string>(names));
    auto b = encode_names(std::span<const std::string_view>(views));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), b.value());
}

// ---- Hand-built streams: decoder paths the encoder never writes ---------------

TEST(NamesDecoder, every_op_and_number_rendering) {
    HandStream h;
    h.n = 3;
    // name 0: "id" NUMERIC(7, pad 2) "-" NUMERIC(-5, pad 2)  -> "id007-0-5"
    // name 1: MATCH  DELTA(+3 -> 10, pad 0)  STRING "+"  MATCH -> "id10+0-5"
    // name 2: MATCH  MATCH  MATCH  DELTA(-5 -> -10, pad 0) -> "id10+-10"
    h.token_counts = varints({4, 4, 4});
    // STRING ops take lengths and bytes name by name, then column by column: "id" and "-" from
    // name 0, then "+" from name 1.
    h.string_lengths = varints({2, 1, 1});
    h.string_bytes = bytes_of("id-+");
    // A negative number is stored as its 64-bit two's-complement value, so -5 goes in as 2^64 - 5.
    h.numeric_values = varints({7, uint64_t(-5)});
    // Pads are taken one per NUMERIC or DELTA op in decode order: the two NUMERIC ops of name 0,
    // then the DELTA of name 1, then the DELTA of name 2. MATCH takes no pad.
    h.pads = {2, 2, 0, 0};
    // Each column's runs cover the three names in turn. For example, column 3 is NUMERIC for name
    // 0, MATCH for name 1 and DELTA for name 2.
    h.run(0, STRING, 1);
    h.run(0, MATCH, 2);
    h.run(1, NUMERIC, 1);
    h.run(1, DELTA, 1);
    h.run(1, MATCH, 1);
    h.run(2, STRING, 2);
    h.run(2, MATCH, 1);
    h.run(3, NUMERIC, 1);
    h.run(3, MATCH, 1);
    h.run(3, DELTA, 1);
    // Each column's planes serve only that column's DELTA ops.
    h.planes[1] = {Bytes{6}};  // zigzag(+3)
    h.planes[3] = {Bytes{9}};  // zigzag(-5)
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"id007-0-5", "id10+0-5", "id10+-10"}));
}

TEST(NamesDecoder, zero_with_and_without_pads) {
    HandStream h;
    h.n = 3;
    h.token_counts = varints({1, 1, 1});
    // Each name is one NUMERIC op of 0 with its own pad. A pad of 0, 2 and 1 renders as "0", "000"
    // and "00".
    h.numeric_values = varints({0, 0, 0});
    h.pads = {0, 2, 1};
    h.run(0, NUMERIC, 3);
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"0", "000", "00"}));
}

TEST(NamesDecoder, delta_wraps_past_the_largest_i64) {
    HandStream h;
    h.n = 2;
    h.token_counts = varints({1, 1});
    h.numeric_values = varints({INT64_MAX});
    h.pads = {0, 0};
    h.run(0, NUMERIC, 1);
    h.run(0, DELTA, 1);
    h.planes[0] = {Bytes{2}};  // +1
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    // INT64_MAX plus 1 wraps to INT64_MIN instead of being refused.
    EXPECT_EQ(r.value(), (Names{"9223372036854775807", "-9223372036854775808"}));
}

TEST(NamesDecoder, delta_after_a_matched_number) {
    HandStream h;
    h.n = 3;
    h.token_counts = varints({1, 1, 1});
    h.numeric_values = varints({41});
    // There are only two pads: 1 for NUMERIC and 0 for DELTA. MATCH copies "041" with its zero and
    // takes no pad.
    h.pads = {1, 0};
    h.run(0, NUMERIC, 1);
    h.run(0, MATCH, 1);
    // The DELTA adds to the value carried over through the MATCH, so 41 + 1 = 42.
    h.run(0, DELTA, 1);
    h.planes[0] = {Bytes{2}};
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"041", "041", "42"}));
}

TEST(NamesDecoder, plane_eight_ors_into_plane_zero_bits) {
    HandStream h;
    h.n = 2;
    h.token_counts = varints({1, 1});
    h.numeric_values = varints({100});
    h.pads = {0, 0};
    h.run(0, NUMERIC, 1);
    h.run(0, DELTA, 1);
    // Nine planes: plane 0 gives 0x04, plane 8 ORs 0x02 into the same byte,
    // so the zigzag value is 0x06 = +3.
    h.planes[0] = {Bytes{0x04}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0x02}};
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"100", "103"}));
}

TEST(NamesDecoder, empty_name_and_no_previous_tokens_after_it) {
    HandStream h;
    h.n = 3;
    h.token_counts = varints({1, 0, 1});
    // The empty name takes no op, so the STRING run of 2 covers names 0 and 2.
    h.string_lengths = varints({1, 1});
    h.string_bytes = bytes_of("ab");
    h.run(0, STRING, 2);
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"a", "", "b"}));
    // A MATCH right after the empty name has nothing to copy.
    h.runs[0] = {{STRING, 1}, {MATCH, 1}};
    EXPECT_EQ(decode_error(h.build()), names_msg("MATCH without prior token"));
}

TEST(NamesDecoder, tokens_from_63_on_read_column_63) {
    HandStream h;
    h.n = 2;
    // Tokens 0 to 62 use columns 0 to 62, and tokens 63 and 64 both land in column 63. Name 1 is
    // empty, so every column needs only name 0's ops.
    h.token_counts = varints({65, 0});
    Bytes lens;
    std::string text, expect;
    for (int i = 0; i < 65; ++i) {
        char ch = static_cast<char>('A' + i % 26);
        text += ch;
        expect += ch;
        put_varint(lens, 1);
        h.run(std::min(i, 63), STRING, 1);
    }
    h.string_lengths = lens;
    h.string_bytes = bytes_of(text);
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{expect, ""}));
}

TEST(NamesDecoder, trailing_bytes_after_planes_and_inside_blocks_are_ignored) {
    HandStream h;
    h.n = 2;
    // Only the first two counts, the length 1, "q", the value 5 and the first two pads are used;
    // everything after them in each block is left unread. Plane byte 4 is zigzag +2, so 5 becomes
    // 7.
    h.token_counts = varints({2, 2, 7, 7});  // two spare counts
    h.string_lengths = varints({1, 9});
    h.string_bytes = bytes_of("qXYZ");
    h.numeric_values = varints({5, 6});
    h.pads = {0, 0, 3};
    h.run(0, STRING, 1);
    h.run(0, MATCH, 1);
    h.run(1, NUMERIC, 1);
    h.run(1, DELTA, 1);
    h.planes[1] = {Bytes{4}};
    h.trailing = {0xde, 0xad, 0xbe, 0xef};
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"q5", "q7"}));
}

TEST(NamesDecoder, op_block_leftovers_are_ignored) {
    HandStream h;
    h.n = 1;
    h.token_counts = varints({1});
    h.string_lengths = varints({1});
    h.string_bytes = bytes_of("z");
    h.run(0, STRING, 1);
    h.op_extra = {varints({5, 6}), Bytes{9, 9, 9}, varints({1000, 7})};
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), Names{"z"});
}

TEST(NamesDecoder, planes_of_an_empty_column_must_be_empty) {
    HandStream h;
    h.n = 1;
    h.token_counts = varints({1});
    h.string_lengths = varints({1});
    h.string_bytes = bytes_of("z");
    h.run(0, STRING, 1);
    h.planes[5] = {Bytes{}, Bytes{}};  // w = 2, both empty: accepted
    ASSERT_TRUE(decode_names(h.build()).ok());
    h.planes[5] = {Bytes{7}};  // one value where the column has none
    // The plane's rANS output is bounded by the column's delta count, which is zero here, so the
    // rANS layer refuses it.
    EXPECT_EQ(decode_error(h.build()), "malformed rANS stream: rANS output length exceeds caller bound");
}

// ---- Refusals, in the order they can arise -----------------------------------

// A well-formed three-name stream that each damage case below edits.
HandStream good_stream() {
    // Decodes to "abc10", "abc11" and "abc13": one string, the value 10, then deltas of +1 and +2
    // (zigzag 2 and 4) in column 1.
    HandStream h;
    h.n = 3;
    h.token_counts = varints({2, 2, 2});
    h.string_lengths = varints({3});
    h.string_bytes = bytes_of("abc");
    h.numeric_values = varints({10});
    h.pads = {0, 0, 0};
    h.run(0, STRING, 1);
    h.run(0, MATCH, 2);
    h.run(1, NUMERIC, 1);
    h.run(1, DELTA, 2);
    h.planes[1] = {Bytes{2, 4}};
    return h;
}

TEST(NamesDecoder, good_stream_decodes) {
    auto r = decode_names(good_stream().build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value(), (Names{"abc10", "abc11", "abc13"}));
}

struct Damage {
    // An empty message makes Refusal skip the case.
    const char* label;
    std::function<Bytes()> stream;
    std::string message;
};

Bytes edit(std::function<void(HandStream&)> f) {
    HandStream h = good_stream();
    f(h);
    return h.build();
}

// The byte offset just after field 2 (N) and its block-3 stream, for
// damage cases that cut the stream inside the block fields.
size_t after_block(const Bytes& s, int blocks) {
    // Skips the version byte, the n varint and then `blocks` length-prefixed blocks, so s must
    // hold at least that many complete blocks. after_block(s, k) ends field k + 2: k = 1 ends
    // block 3, k = 5 ends block 7 and k = 8 ends the three op blocks.
    size_t pos = 1;
    auto skip_varint = [&]() -> uint64_t {
        uint64_t v = 0;
        for (int k = 0;; ++k) {
            uint8_t b = s[pos++];
            v |= uint64_t(b & 0x7F) << (7 * k);
            if (!(b & 0x80)) return v;
        }
    };
    skip_varint();
    for (int i = 0; i < blocks; ++i) pos += skip_varint();
    return pos;
}

Bytes cut(Bytes s, size_t len) {
    s.resize(len);
    return s;
}

std::vector<Damage> damage_cases() {
    const std::string rans = "malformed rANS stream: ";
    return {
        {"empty", [] { return Bytes{}; }, names_msg("truncated")},
        {"version_2", [] { return Bytes{2, 0}; }, names_msg("unsupported version")},
        {"version_0_with_data", [] { return Bytes{0}; }, names_msg("unsupported version")},
        {"n_missing", [] { return Bytes{1}; }, names_msg("varint too long")},
        {"n_cut", [] { return Bytes{1, 0x80}; }, names_msg("varint too long")},
        {"n_eleven_bytes", [] { return Bytes{1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}; },
         names_msg("varint too long")},
        {"block3_length_missing", [] { return Bytes{1, 3}; }, names_msg("varint too long")},
        {"block3_length_past_end", [] { return Bytes{1, 3, 20, 0, 0}; }, names_msg("truncated")},
        {"block3_empty", [] { return Bytes{1, 0, 0}; }, rans + "truncated stream"},
        {"block3_eight_bytes", [] { return Bytes{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}; }, rans + "truncated stream"},
        {"block3_beyond_bound",
         [] {
             // n = 2^32 > 0x100000, the bound of this 12-byte stream.
             return Bytes{1, 0, 9, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
         },
         rans + "rANS output length exceeds caller bound"},
        {"block3_bad_table",
         [] {
             Bytes s{1, 1};
             Bytes blk{0, 1, 0, 0, 0, 0, 0, 0, 0};
             blk.resize(9 + 512 + 128, 0);
             blk[9] = 0x01;  // freq[0] = 4097
             blk[10] = 0x10;
             // The block gets its length prefix and follows n = 1 as the first block.
             put_varint(s, blk.size());
             s.insert(s.end(), blk.begin(), blk.end());
             return s;
         },
         rans + "rANS freq table exceeds TOTFREQ"},
        {"record_count_exceeds_token_stream", [] { return edit([](HandStream& h) { h.n = 7; }); },
         names_msg("record count exceeds token stream")},
        {"block4_cut", [] { Bytes s = good_stream().build(); return cut(s, after_block(s, 1) + 5); },
         names_msg("truncated")},
        {"block7_missing", [] { Bytes s = good_stream().build(); return cut(s, after_block(s, 4)); },
         names_msg("varint too long")},
        {"run_counts_missing", [] { Bytes s = good_stream().build(); return cut(s, after_block(s, 5)); },
         names_msg("varint too long")},
        {"run_counts_short",
         [] {
             // Only 2 of the 64 run counts: column 2 finds no count.
             HandStream h = good_stream();
             // Built by hand because HandStream::build always writes all 64 run counts.
             Bytes s{1};
             put_varint(s, h.n);
             for (const Bytes* b : {&h.token_counts, &h.string_lengths, &h.string_bytes, &h.numeric_values,
                                    &h.pads}) {
                 Bytes c = rans0(*b);
                 put_varint(s, c.size());
                 s.insert(s.end(), c.begin(), c.end());
             }
             // The raw counts block holds only columns 0 and 1, so reading column 2's count runs
             // off the end of the block.
             for (Bytes b : {varints({2, 2}), Bytes{STRING, MATCH, NUMERIC, DELTA}, varints({1, 2, 1, 2})}) {
                 Bytes c = rans0(b);
                 put_varint(s, c.size());
                 s.insert(s.end(), c.begin(), c.end());
             }
             return s;
         },
         names_msg("varint too long")},
        {"op_run_too_long", [] { return edit([](HandStream& h) { h.runs[0][1].second = 3; }); },
         names_msg("op run too long")},
        {"op_run_length_huge", [] { return edit([](HandStream& h) { h.runs[0][1].second = UINT64_MAX; }); },
         names_msg("op run too long")},
        {"planes_missing", [] { Bytes s = good_stream().build(); return cut(s, after_block(s, 8)); },
         names_msg("varint too long")},
        {"plane_block_past_end",
         [] {
             Bytes s = good_stream().build();
             // The last 62 bytes are the zero plane counts of columns 2 to 63, one byte each.
             // Removing 5 more bytes cuts into column 1's single plane block.
             return cut(s, s.size() - 62 - 5);  // inside column 1's plane block
         },
         names_msg("truncated")},
        {"plane_length_mismatch", [] { return edit([](HandStream& h) { h.planes[1] = {Bytes{2}}; }); },
         names_msg("delta plane length mismatch")},
        {"plane_longer_than_column", [] { return edit([](HandStream& h) { h.planes[1] = {Bytes{2, 4, 6}}; }); },
         rans + "rANS output length exceeds caller bound"},
        {"unknown_op",
         [] {
             return edit([](HandStream& h) {
                 // With its DELTA run gone, column 1 needs no planes, so they are cleared and only
                 // the op value is wrong.
                 h.runs[1] = {{NUMERIC, 1}, {4, 2}};
                 h.planes[1] = {};
             });
         },
         names_msg("unknown op")},
        {"unknown_op_255", [] { return edit([](HandStream& h) { h.runs[0] = {{255, 3}}; }); },
         names_msg("unknown op")},
        {"match_on_first_name", [] { return edit([](HandStream& h) { h.runs[0] = {{MATCH, 3}}; }); },
         names_msg("MATCH without prior token")},
        {"match_past_previous_tokens",
         [] {
             return edit([](HandStream& h) {
                 // Name 1 now has a third token, and its MATCH in column 2 has nothing to copy
                 // because name 0 has only two tokens.
                 h.token_counts = varints({2, 3, 2});
                 h.run(2, MATCH, 1);
             });
         },
         names_msg("MATCH without prior token")},
        {"string_data_underrun", [] { return edit([](HandStream& h) { h.string_lengths = varints({4}); }); },
         names_msg("string data underrun")},
        {"string_length_missing", [] { return edit([](HandStream& h) { h.string_lengths = {}; }); },
         names_msg("varint too long")},
        {"numeric_value_missing", [] { return edit([](HandStream& h) { h.numeric_values = {}; }); },
         names_msg("varint too long")},
        {"delta_underrun_no_planes", [] { return edit([](HandStream& h) { h.planes[1] = {}; }); },
         names_msg("delta underrun")},
        {"delta_without_prior",
         [] {
             return edit([](HandStream& h) {
                 // A DELTA on the first name has no earlier value to add to.
                 h.runs[1] = {{DELTA, 3}};
                 h.planes[1] = {Bytes{2, 2, 4}};
             });
         },
         names_msg("DELTA without numeric prior")},
        {"delta_on_string_prior",
         [] {
             return edit([](HandStream& h) {
                 // Column 0's previous token is the string "abc", not a number.
                 h.runs[0] = {{STRING, 1}, {DELTA, 2}};
                 h.planes[0] = {Bytes{2, 2}};
             });
         },
         names_msg("DELTA without numeric prior")},
        {"pad_underrun", [] { return edit([](HandStream& h) { h.pads = {0, 0}; }); }, names_msg("pad underrun")},
        {"token_count_cut", [] { return edit([](HandStream& h) { h.token_counts = {2, 2, 0x82}; }); },
         names_msg("varint too long")},
        {"column_out_of_ops", [] { return edit([](HandStream& h) { h.token_counts = varints({2, 2, 3}); }); },
         names_msg("truncated")},
        {"huge_token_count_runs_out_of_ops",
         [] { return edit([](HandStream& h) { h.token_counts = varints({2, 2, UINT64_MAX}); }); },
         names_msg("truncated")},
    };
}

class Refusal : public ::testing::TestWithParam<Damage> {};

TEST_P(Refusal, message) {
    if (GetParam().message.empty()) GTEST_SKIP();
    EXPECT_EQ(decode_error(GetParam().stream()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Names, Refusal, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NamesDecoder, op_sym_underrun) {
    // Run counts promise more runs than there are symbols.
    HandStream h = good_stream();
    // Built by hand so the counts block can promise five runs, 2 in column 0 and 3 in column 1,
    // against four symbols. The lengths block has five entries, so only the symbols run out.
    Bytes s{1};
    put_varint(s, h.n);
    for (const Bytes* b : {&h.token_counts, &h.string_lengths, &h.string_bytes, &h.numeric_values, &h.pads}) {
        Bytes c = rans0(*b);
        put_varint(s, c.size());
        s.insert(s.end(), c.begin(), c.end());
    }
    Bytes counts = varints({2, 3});
    // Pads the block out to 64 counts, so the run counts are complete and only the symbol block is
    // short.
    counts.resize(64, 0);
    for (Bytes b : {counts, Bytes{STRING, MATCH, NUMERIC, DELTA}, varints({1, 2, 1, 2, 0})}) {
        Bytes c = rans0(b);
        put_varint(s, c.size());
        s.insert(s.end(), c.begin(), c.end());
    }
    EXPECT_EQ(decode_error(s), names_msg("op sym underrun"));
}

TEST(NamesDecoder, op_columns_exceed_the_stream_bound) {
    // Every column as long as N, with N large enough that 64 columns pass the
    // bound of this ~3 KB stream. Each block is one repeated byte, so its
    // rANS stream has no renormalisation words.
    HandStream h;
    const uint64_t bound = zelk::name_stream_bound(3300);
    // 127 is the largest value that fits in one varint byte, so every run length has the same
    // one-byte coding. The + 10 pushes 64 * n past the bound.
    h.n = (bound / 64 / 127 + 10) * 127;  // whole runs of 127: every op block is one repeated byte
    // Empty names carry no tokens, yet every column claims n ops. The expected message shows that
    // the column total is refused before any name is built.
    h.token_counts.assign(h.n, 0);  // n empty names
    for (unsigned c = 0; c < 64; ++c)
        for (uint64_t left = h.n; left > 0; left -= std::min<uint64_t>(left, 127))
            h.run(c, MATCH, std::min<uint64_t>(left, 127));
    Bytes s = h.build();
    ASSERT_LT(s.size(), 3300u);
    ASSERT_GT(64 * h.n, zelk::name_stream_bound(s.size()));
    EXPECT_EQ(decode_error(s), names_msg("op columns exceed the stream bound"));
}

TEST(NamesDecoder, names_larger_than_the_stream_bound_are_refused) {
    // One long STRING repeated by MATCH: a ~2.7 KB stream describing far more
    // name bytes than any real stream of its size; refused before the names
    // outgrow the bound.
    HandStream h;
    const uint64_t len = 1 << 20;
    h.n = 400;
    h.token_counts.assign(h.n, 1);
    h.string_lengths = varints({len});
    h.string_bytes.assign(len, 'N');
    h.run(0, STRING, 1);
    h.run(0, MATCH, h.n - 1);
    Bytes s = h.build();
    // 2^20 bytes times 400 names gives 419,430,400 name bytes, far from 64-bit overflow but far
    // past the bound for a stream this short.
    ASSERT_LT(len * h.n, 1ull << 40);
    ASSERT_GT(len * h.n, zelk::name_stream_bound(s.size()));
    EXPECT_EQ(decode_error(s), names_msg("names exceed the stream bound"));
}

TEST(NamesDecoder, many_empty_names_are_refused_past_the_bound) {
    // Millions of empty names from a ~1.4 KB stream: no token, no op, yet a
    // string object each. Their count is held to the same bound.
    HandStream h;
    // Once each empty name is counted as one std::string object, this count goes past the bound.
    h.n = zelk::name_stream_bound(1500) / sizeof(std::string) + 1000;
    h.token_counts.assign(h.n, 0);
    Bytes s = h.build();
    ASSERT_LT(s.size(), 1500u);
    EXPECT_EQ(decode_error(s), names_msg("names exceed the stream bound"));
    // Fewer empty names from the same kind of stream decode.
    h.n = 200000;
    h.token_counts.assign(h.n, 0);
    auto r = decode_names(h.build());
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    EXPECT_EQ(r.value().size(), h.n);
    EXPECT_TRUE(std::all_of(r.value().begin(), r.value().end(), [](const std::string& x) { return x.empty(); }));
}

TEST(NamesDecoder, stream_bound) {
    // The bound is 65536 bytes of output per stream byte, with a floor of 0x100000. Since 16 *
    // 65536 is exactly 0x100000, 16 and below give the floor and 17 gives 17 * 65536. At 2^48 the
    // product would reach 2^64, so the result saturates to UINT64_MAX.
    EXPECT_EQ(zelk::name_stream_bound(0), 0x100000u);
    EXPECT_EQ(zelk::name_stream_bound(16), 0x100000u);
    EXPECT_EQ(zelk::name_stream_bound(17), 17u * 65536);
    EXPECT_EQ(zelk::name_stream_bound((1ull << 48) - 1), ((1ull << 48) - 1) * 65536);
    EXPECT_EQ(zelk::name_stream_bound(1ull << 48), UINT64_MAX);
}

TEST(NamesDecoder, rans_errors_keep_their_own_text) {
    // These three bytes are version 1, n = 0 and a zero-length first block, which fails inside
    // rANS, and ArchiveError keeps the rANS text.
    auto r = decode_names(Bytes{1, 0, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, zelk::NamesError::Kind::Rans);
    EXPECT_EQ(zelk::ArchiveError(r.error()).to_string(), "malformed rANS stream: truncated stream");
    // Version 2 is refused by the names format itself and maps to ErrorKind::NameStream.
    auto m = decode_names(Bytes{2});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, zelk::NamesError::Kind::Malformed);
    EXPECT_EQ(zelk::ArchiveError(m.error()).kind(), zelk::ErrorKind::NameStream);
}

// ---- Damage loop ---------------------------------------------------------------

const std::set<std::string>& known_messages() {
    // Built once, on the first call. It holds every message the damage loop accepts: names
    // messages with their prefix and rANS messages with theirs.
    static const std::set<std::string> known = [] {
        std::set<std::string> s;
        for (const char* t :
             {"truncated", "unsupported version", "varint too long", "record count exceeds token stream",
              "op sym underrun", "op run too long", "op columns exceed the stream bound",
              "op run too large to allocate", "delta plane too large to allocate", "delta plane length mismatch",
              "unknown op", "MATCH without prior token", "string data underrun", "delta underrun",
              "DELTA without numeric prior", "pad underrun", "names exceed the stream bound"})
            s.insert(names_msg(t));
        for (const char* t : {"truncated stream", "rANS output length exceeds caller bound", "unknown order tag",
                              "rANS freq table exceeds TOTFREQ", "rANS freq table does not sum to TOTFREQ",
                              "rANS output length too large to allocate", "symbol references absent context",
                              "truncated renorm stream"})
            s.insert(std::string("malformed rANS stream: ") + t);
        return s;
    }();
    return known;
}

TEST(NamesDecoder, truncated_and_flipped_streams_fail_cleanly) {
    // A mixed stream that uses every op and several delta planes.
    Names names = names_of(zelk::test::illumina_reads(60));
    // Adds at most eight Nanopore names, then SRA names until the list passes 90.
    Names extra = nanopore_short_names();
    extra.resize(std::min<size_t>(extra.size(), 8));
    names.insert(names.end(), extra.begin(), extra.end());
    for (auto& n : sra_names()) {
        names.push_back(n);
        if (names.size() > 90) break;
    }
    const Bytes good = encode(names);
    ASSERT_TRUE(decode_names(good).ok());

    std::set<std::string> seen;
    auto check = [&](const Bytes& s, const char* what, size_t at) {
        auto r = decode_names(s);
        if (r.ok()) return;
        const std::string m = message_of(r.error());
        seen.insert(m);
        EXPECT_TRUE(known_messages().count(m)) << what << " " << at << ": " << m;
    };
    // Every truncation refuses (the 64 plane counts end the stream).
    // Every length in the header and the first block, then a spread.
    for (size_t len = 0; len < good.size(); len += (len < 700 ? 1 : 1 + good.size() / 400)) {
        Bytes s(good.begin(), good.begin() + len);
        auto r = decode_names(s);
        ASSERT_FALSE(r.ok()) << "truncated to " << len;
        EXPECT_TRUE(known_messages().count(message_of(r.error()))) << len << ": " << message_of(r.error());
    }
    std::mt19937 rng(20240601);
    for (int iter = 0; iter < 1000; ++iter) {
        Bytes s = good;
        int flips = 1 + static_cast<int>(rng() % 3);
        // Makes one to three single-bit flips at random positions. The result may decode, but any
        // refusal must carry a known message.
        for (int f = 0; f < flips; ++f) s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        check(s, "flip", static_cast<size_t>(iter));
    }
    // Random garbage after a valid version byte.
    for (int iter = 0; iter < 500; ++iter) {
        Bytes s(1 + rng() % 200);
        for (auto& b : s) b = static_cast<uint8_t>(rng());
        // The version byte is forced to 1 so the garbage gets past the version check.
        s[0] = 1;
        check(s, "garbage", static_cast<size_t>(iter));
    }
    // The damage reached past the block headers into the token checks.
    EXPECT_GE(seen.size(), 8u);
}

}  // namespace
