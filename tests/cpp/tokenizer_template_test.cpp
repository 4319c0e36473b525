// Name template: parsing with every refusal, and rendering of counters
// (offsets, pads, negative numbers, wrap-around).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tokenizer/names.h"

namespace {

using zelk::NameTemplate;
using zelk::parse_name_template;
using zelk::render_template_name;
using Bytes = std::vector<uint8_t>;

// Writes v as a little-endian base-128 varint: seven bits per byte, with the high bit set while
// more bytes follow, so 300 becomes 0xAC 0x02. The do-while loop makes zero produce the single
// byte 0x00.
void put_varint(Bytes& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
}

// Zigzag-encodes a signed offset so that small magnitudes stay small: 0→0, -1→1, 1→2, -10→19. For
// negative x, the shift x >> 63 yields all ones, which flips the remaining bits.
uint64_t zz(int64_t x) { return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63); }

// Template bytes from a compact description, written from the format.
struct TemplateBytes {
    Bytes out;
    // The column count comes first. Callers may add fewer or more columns than declared, which the
    // refusal cases use to build truncated or trailing input.
    explicit TemplateBytes(uint64_t count) { put_varint(out, count); }
    // A literal column is tag 0, then a varint byte length, then the raw bytes with no terminator.
    TemplateBytes& literal(const std::string& s) {
        out.push_back(0);
        put_varint(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
    // A counter column is tag 1, then the zigzagged offset, then the pad width, each as a varint.
    TemplateBytes& counter(int64_t offset, uint64_t pad) {
        out.push_back(1);
        put_varint(out, zz(offset));
        put_varint(out, pad);
        return *this;
    }
};

// A failed parse is reported with the parser's message. A default template is returned so the test
// can continue and report its later expectations too.
NameTemplate parse_ok(const Bytes& b) {
    auto r = parse_name_template(b);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r.value() : NameTemplate{};
}

// The counter shows n + 1 zero-padded to five digits: 41 gives 42, rendered "00042". 123456 gives
// 123457, which is six digits and overflows the pad rather than being cut.
TEST(NameTemplate, renders_literal_and_counter) {
    NameTemplate t = parse_ok(TemplateBytes(2).literal("r").counter(1, 5).out);
    EXPECT_EQ(render_template_name(t, 0), "r00001");
    EXPECT_EQ(render_template_name(t, 41), "r00042");
    EXPECT_EQ(render_template_name(t, 123456), "r123457");
}

TEST(NameTemplate, empty_template_renders_empty_names) {
    // The single byte 0 is a column count of zero, so every n renders to nothing.
    NameTemplate t = parse_ok(Bytes{0});
    EXPECT_TRUE(t.columns.empty());
    EXPECT_EQ(render_template_name(t, 0), "");
    EXPECT_EQ(render_template_name(t, 99), "");
}

struct CounterCase {
    int64_t offset;
    uint64_t pad;
    uint64_t n;
    std::string expect;
};

class CounterRender : public ::testing::TestWithParam<CounterCase> {};

// Each case builds a one-counter template, so the rendered name is the counter's text alone.
TEST_P(CounterRender, text) {
    const auto& c = GetParam();
    NameTemplate t = parse_ok(TemplateBytes(1).counter(c.offset, c.pad).out);
    EXPECT_EQ(render_template_name(t, c.n), c.expect);
}

// Padding counts the minus sign, and zeros go before it: INT64_MIN is 20 characters, so pad 25
// adds five zeros. With offset 1, n = 0x7FFFFFFFFFFFFFFF sums to 0x8000000000000000, which reads
// as INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterRender,
    ::testing::Values(CounterCase{0, 0, 12345, "12345"},          // bare number
                      CounterCase{0, 3, 12345, "12345"},          // never truncated
                      CounterCase{-10, 0, 3, "-7"},               // negative
                      CounterCase{-10, 4, 3, "00-7"},             // zeros before the sign
                      CounterCase{0, 0, 0, "0"}, CounterCase{0, 2, 0, "00"},
                      CounterCase{0, 1024, 7, std::string(1023, '0') + "7"},
                      // n + offset wraps in 64 bits and is read as i64.
                      CounterCase{0, 0, UINT64_MAX, "-1"},
                      CounterCase{1, 0, 0x7FFFFFFFFFFFFFFFull, "-9223372036854775808"},
                      CounterCase{INT64_MAX, 0, 0, "9223372036854775807"},
                      CounterCase{INT64_MIN, 25, 0, "00000-9223372036854775808"}));

// 64 is the largest accepted column count; the count_65 refusal below shows the next value. Odd
// columns are counters with offset i, so n = 10 renders 10 + i. Even columns are one letter each.
TEST(NameTemplate, sixty_four_columns_accepted) {
    TemplateBytes b(64);
    std::string expect;
    for (int i = 0; i < 64; ++i) {
        if (i % 2) {
            b.counter(i, 0);
            expect += std::to_string(10 + i);
        } else {
            b.literal(std::string(1, static_cast<char>('a' + i % 26)));
            expect += static_cast<char>('a' + i % 26);
        }
    }
    NameTemplate t = parse_ok(b.out);
    EXPECT_EQ(t.columns.size(), 64u);
    EXPECT_EQ(render_template_name(t, 10), expect);
}

// The literal holds a NUL and a 0xFF byte, and the last literal is empty; both must survive
// parsing unchanged. The byte after the third column lies past the declared columns and must not
// cause a refusal.
TEST(NameTemplate, parsed_columns_and_trailing_bytes) {
    Bytes b = TemplateBytes(3).literal(std::string("\x00\xff", 2)).counter(-3, 1024).literal("").out;
    b.push_back(0x77);  // ignored
    NameTemplate t = parse_ok(b);
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(std::get<zelk::TemplateLiteral>(t.columns[0]).bytes, std::string("\x00\xff", 2));
    EXPECT_EQ(std::get<zelk::TemplateCounter>(t.columns[1]), (zelk::TemplateCounter{-3, 1024}));
    EXPECT_EQ(std::get<zelk::TemplateLiteral>(t.columns[2]).bytes, "");
}

struct BadTemplate {
    const char* label;
    Bytes bytes;
    const char* text;
};

class TemplateRefusal : public ::testing::TestWithParam<BadTemplate> {};

// Every refusal shares one message prefix and maps to the NameStream error kind.
TEST_P(TemplateRefusal, message) {
    auto r = parse_name_template(GetParam().bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), std::string("malformed name stream: ") + GetParam().text);
    EXPECT_EQ(zelk::ArchiveError(r.error()).kind(), zelk::ErrorKind::NameStream);
}

// Takes b by value and returns the copy with the extra bytes appended.
Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}

// Running out of input while reading a varint reports "varint too long", even for empty input. A
// literal length that exceeds the remaining bytes reports "truncated". Pad 1024 is accepted
// elsewhere, while 1025 is refused here.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRefusal,
    ::testing::Values(
        BadTemplate{"empty", {}, "varint too long"},
        BadTemplate{"count_cut", {0x80}, "varint too long"},
        BadTemplate{"count_eleven_bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
                    "varint too long"},
        // 65 columns are refused before any column is read (none follow).
        BadTemplate{"count_65", {65}, "name template too large"},
        BadTemplate{"count_huge", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
                    "name template too large"},
        BadTemplate{"tag_missing", {1}, "truncated"},
        BadTemplate{"second_tag_missing", TemplateBytes(2).literal("ab").out, "truncated"},
        BadTemplate{"literal_length_missing", {1, 0}, "varint too long"},
        BadTemplate{"literal_too_long", {1, 0, 3, 'a', 'b'}, "truncated"},
        BadTemplate{"literal_length_huge", {1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'},
                    "truncated"},
        BadTemplate{"offset_missing", {1, 1}, "varint too long"},
        BadTemplate{"pad_missing", {1, 1, 2}, "varint too long"},
        BadTemplate{"pad_1025", TemplateBytes(1).counter(0, 1025).out, "name-template counter pad too large"},
        BadTemplate{"pad_huge", TemplateBytes(1).counter(0, UINT64_MAX).out, "name-template counter pad too large"},
        BadTemplate{"tag_2", {1, 2}, "bad name-template column tag"},
        BadTemplate{"tag_after_good_column", with(TemplateBytes(2).counter(5, 2).out, {0xff}),
                    "bad name-template column tag"}),
    [](const auto& info) { return std::string(info.param.label); });

// Every proper prefix of a valid five-column template must be refused. Random single-bit flips
// either fail or yield a template whose rendering stays bounded.
TEST(NameTemplate, truncated_and_flipped_templates_fail_cleanly) {
    Bytes good = TemplateBytes(5).literal("SRR001.").counter(1, 0).literal(" len=").counter(-7, 12).literal("/1").out;
    ASSERT_TRUE(parse_name_template(good).ok());
    for (size_t len = 0; len < good.size(); ++len) {
        Bytes b(good.begin(), good.begin() + len);
        EXPECT_FALSE(parse_name_template(b).ok()) << len;
    }
    // A fixed seed makes the 2000 flips repeat identically on every run.
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; ++i) {
        Bytes b = good;
        b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        auto r = parse_name_template(b);
        if (r.ok()) {
            EXPECT_LE(r.value().columns.size(), 64u);
            for (uint64_t n : {uint64_t{0}, uint64_t{12345}, UINT64_MAX}) {
                std::string s = render_template_name(r.value(), n);
                // The bound allows literal text no longer than the input plus 1024 characters, the
                // pad limit, for each of five counters.
                EXPECT_LE(s.size(), b.size() + 5 * 1024);
            }
        }
    }
}

}  // namespace
