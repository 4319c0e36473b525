// Damaged and hand-made rANS streams: the order of checks, the exact texts,
// the kernels' agreement on every input, and no read outside the stream
// (run under ASan: every decode below gets an exact-size heap copy).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rans/rans.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr RansKernel kAllKernels[] = {RansKernel::Scalar, RansKernel::Avx2, RansKernel::Avx512};
constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

void put_u16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes header(uint8_t tag, uint64_t n) {
    Bytes b{tag};
    put_u64(b, n);
    return b;
}

// A table with every symbol 16 (sum 4096), optionally nudged by `delta` on
// symbol 0 (4095 / 4097 totals).
void put_uniform_table(Bytes& b, int delta = 0) {
    for (int s = 0; s < 256; ++s) put_u16(b, static_cast<uint16_t>(16 + (s == 0 ? delta : 0)));
}
void put_states(Bytes& b, uint32_t v) {
    for (int j = 0; j < 32; ++j) put_u32(b, v);
}

// Decodes an exact-size heap copy so that ASan sees any overread.
Result<Bytes, RansError> decode(RansKernel k, const Bytes& s, size_t len, uint64_t bound = kNoBound) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(copy.get(), s.data(), len);
    return rans_decode_with_kernel(k, copy.get(), len, bound);
}

std::string text_of(const Result<Bytes, RansError>& r) { return r.ok() ? "ok" : r.error().detail; }

// The text a kernel gives when the scalar loop says `scalar`.
std::string expected_for(RansKernel k, const std::string& scalar) {
    if (k != RansKernel::Scalar && scalar == "truncated stream") return "truncated renorm stream";
    return scalar;
}

Bytes encode(const Bytes& d, RansOrder o) {
    auto r = rans_encode_with_kernel(RansKernel::Scalar, d.data(), d.size(), o);
    return std::move(r).value();
}

Bytes sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> geo(0.25);
    Bytes d(n);
    for (auto& x : d) x = static_cast<uint8_t>('A' + geo(rng) % 40);
    return d;
}

struct CheckCase {
    const char* name;
    Bytes stream;
    uint64_t bound;
    std::string text;  // "ok:<n>" for a success of n bytes
    bool words_ran_out = false;  // the vector kernels word this one differently
};

std::vector<CheckCase> check_cases() {
    std::vector<CheckCase> v;
    v.push_back({"empty", {}, kNoBound, "truncated stream"});
    v.push_back({"eight_bytes_unknown_tag", Bytes{9, 1, 0, 0, 0, 0, 0, 0}, kNoBound, "truncated stream"});
    {
        Bytes b = header(9, 100);
        v.push_back({"bound_checked_before_tag", b, 99, "rANS output length exceeds caller bound"});
        v.push_back({"unknown_tag", b, 100, "unknown order tag"});
    }
    {
        Bytes b = header(7, 0);
        b.insert(b.end(), {1, 2, 3});
        v.push_back({"empty_output_ignores_tag_and_rest", b, 0, "ok:0"});
    }
    {
        Bytes b = header(0, 5);
        put_uniform_table(b);
        b.resize(520);
        v.push_back({"order0_table_cut", b, kNoBound, "truncated stream"});
    }
    {
        Bytes b = header(0, 5);
        put_uniform_table(b, +1);
        v.push_back({"order0_table_4097_before_states_missing", b, kNoBound, "rANS freq table exceeds TOTFREQ"});
        Bytes c = header(0, 5);
        put_uniform_table(c, -1);
        v.push_back({"order0_table_4095", c, kNoBound, "rANS freq table does not sum to TOTFREQ"});
        Bytes d = header(0, 5);
        put_uniform_table(d);
        d.resize(648);
        v.push_back({"order0_states_cut", d, kNoBound, "truncated stream"});
    }
    {
        // The first symbol's entry already overflows the total.
        Bytes b = header(0, 5);
        put_u16(b, 4097);
        for (int s = 1; s < 256; ++s) put_u16(b, 0);
        v.push_back({"order0_single_entry_over_total", b, kNoBound, "rANS freq table exceeds TOTFREQ"});
    }
    {
        Bytes b = header(0, uint64_t{1} << 63);
        put_uniform_table(b);
        put_states(b, 0x10000);
        v.push_back({"huge_n_cannot_be_reserved", b, kNoBound, "rANS output length too large to allocate"});
        v.push_back({"huge_n_over_bound", b, 1u << 30, "rANS output length exceeds caller bound"});
    }
    {
        Bytes b = header(1, 5);
        b.resize(40);
        v.push_back({"order1_bitmap_cut", b, kNoBound, "truncated stream"});
    }
    {
        Bytes b = header(1, 5);
        Bytes bitmap(32, 0);
        bitmap[0] = 0x03;  // contexts 0 and 1
        b.insert(b.end(), bitmap.begin(), bitmap.end());
        put_uniform_table(b);
        Bytes cut = b;
        v.push_back({"order1_second_table_missing", cut, kNoBound, "truncated stream"});
        Bytes bad = b;
        put_uniform_table(bad, +1);
        put_states(bad, 0x10000);
        v.push_back({"order1_second_table_4097", bad, kNoBound, "rANS freq table exceeds TOTFREQ"});
        Bytes low = b;
        put_uniform_table(low, -1);
        v.push_back({"order1_second_table_4095", low, kNoBound, "rANS freq table does not sum to TOTFREQ"});
        Bytes nostates = b;
        put_uniform_table(nostates);
        put_states(nostates, 0x10000);
        nostates.resize(nostates.size() - 1);
        v.push_back({"order1_states_cut", nostates, kNoBound, "truncated stream"});
    }
    {
        // Context 0 absent: the first byte has no table.
        Bytes b = header(1, 3);
        Bytes bitmap(32, 0);
        bitmap[8] = 0x01;  // context 64 only
        b.insert(b.end(), bitmap.begin(), bitmap.end());
        put_uniform_table(b);
        put_states(b, 0x10000);
        b.resize(b.size() + 64, 0);
        v.push_back({"order1_context0_absent", b, kNoBound, "symbol references absent context"});
    }
    {
        // Context 0 holds only symbol 0 (freq 4096); context 200 is present
        // and never used. States >= 0x10000, no words needed.
        Bytes b = header(1, 50);
        Bytes bitmap(32, 0);
        bitmap[0] = 0x01;
        bitmap[200 >> 3] |= 1 << (200 & 7);
        b.insert(b.end(), bitmap.begin(), bitmap.end());
        put_u16(b, 4096);
        for (int s = 1; s < 256; ++s) put_u16(b, 0);
        put_uniform_table(b);
        put_states(b, 0x123456);
        v.push_back({"order1_unused_context_accepted", b, kNoBound, "ok:50"});
    }
    {
        // Every lane renormalises in the one group: 64 bytes of words.
        Bytes b = header(0, 32);
        put_uniform_table(b);
        put_states(b, 0x10000);
        Bytes full = b;
        full.resize(full.size() + 64, 0xA5);
        v.push_back({"all_lanes_renormalise_64_bytes", full, kNoBound, "ok:32"});
        Bytes cut = b;
        cut.resize(cut.size() + 63, 0xA5);
        v.push_back({"all_lanes_renormalise_one_byte_short", cut, kNoBound, "truncated stream", true});
        Bytes none = header(0, 32);
        put_uniform_table(none);
        put_states(none, 0xFFFFFFFF);
        v.push_back({"no_lane_renormalises_no_words", none, kNoBound, "ok:32"});
    }
    return v;
}

class RansChecks : public ::testing::TestWithParam<RansKernel> {
protected:
    void SetUp() override {
        if (!rans_kernel_supported(GetParam()))
            GTEST_SKIP() << rans_kernel_name(GetParam()) << " kernel not supported on this processor";
    }
};

TEST_P(RansChecks, checks_in_order_with_exact_texts) {
    const RansKernel k = GetParam();
    for (const auto& c : check_cases()) {
        SCOPED_TRACE(c.name);
        auto r = decode(k, c.stream, c.stream.size(), c.bound);
        if (c.text.rfind("ok:", 0) == 0) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(r.value().size(), std::stoull(c.text.substr(3)));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(text_of(r), c.words_ran_out ? expected_for(k, c.text) : c.text);
            EXPECT_EQ(r.error().to_string(), "malformed rANS stream: " + text_of(r));
        }
    }
}

TEST_P(RansChecks, truncated_at_every_length) {
    const RansKernel k = GetParam();
    for (size_t n : {1u, 31u, 32u, 33u, 97u, 600u}) {
        const Bytes d = sample(n, static_cast<uint32_t>(n));
        for (RansOrder o : {RansOrder::Order0, RansOrder::Order1}) {
            if (o == RansOrder::Order1 && n > 100) continue;  // many tables: slow, same code path
            const Bytes s = encode(d, o);
            ASSERT_TRUE(decode(k, s, s.size()).ok());
            const size_t body = o == RansOrder::Order0 ? 649 : s.size();  // order 1: scalar texts only
            for (size_t len = 0; len < s.size(); ++len) {
                // Cuts inside the fixed part behave alike for every n.
                if (n > 40 && len < body && len % 61 != 0) continue;
                // Order 1: the tables take most of the stream; sample them,
                // keep every cut near the states and words.
                if (o == RansOrder::Order1 && len + 300 < s.size() && len % 61 != 0) continue;
                auto r = decode(k, s, len);
                ASSERT_FALSE(r.ok()) << "n=" << n << " len=" << len;
                const std::string want =
                    (len < body || o == RansOrder::Order1) ? "truncated stream" : expected_for(k, "truncated stream");
                ASSERT_EQ(text_of(r), want) << "n=" << n << " len=" << len;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RansChecks, ::testing::ValuesIn(kAllKernels),
                         [](const auto& info) { return std::string(rans_kernel_name(info.param)); });

// Kernel results compared: same bytes, same success, same text up to the
// scalar / vector wording of exhausted words.
void expect_kernels_agree(const Bytes& s, const char* what) {
    auto ref = decode(RansKernel::Scalar, s, s.size(), 1u << 20);
    for (RansKernel k : {RansKernel::Avx2, RansKernel::Avx512}) {
        if (!rans_kernel_supported(k)) continue;
        auto r = decode(k, s, s.size(), 1u << 20);
        ASSERT_EQ(r.ok(), ref.ok()) << what << " " << rans_kernel_name(k) << ": " << text_of(r) << " vs "
                                    << text_of(ref);
        if (ref.ok()) {
            ASSERT_TRUE(r.value() == ref.value()) << what << " " << rans_kernel_name(k);
        } else {
            // Only an order-0 stream whose table and states are complete
            // reaches a vector loop; everything before it is common.
            bool vector_loop = s.size() >= 649 && s[0] == 0;
            if (vector_loop) {
                uint16_t f[256];
                std::memcpy(f, s.data() + 9, sizeof f);
                vector_loop = check_freq_table(f).ok();
            }
            ASSERT_EQ(text_of(r), vector_loop ? expected_for(k, text_of(ref)) : text_of(ref))
                << what << " " << rans_kernel_name(k);
        }
    }
}

TEST(RansFuzz, flipped_bytes_kernels_agree) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const size_t n = rng() % 400;
        const Bytes d = sample(n, rng());
        Bytes s = encode(d, round % 4 == 3 ? RansOrder::Order1 : RansOrder::Order0);
        const int flips = 1 + rng() % 4;
        for (int f = 0; f < flips; ++f) s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        expect_kernels_agree(s, "flipped");
    }
}

TEST(RansFuzz, stored_states_below_lower_bound_kernels_agree) {
    // Never written by the encoder: lanes whose state drops to 0 need more
    // than one word for a symbol. Every kernel must still give the scalar
    // loop's bytes.
    std::mt19937 rng(777);
    for (int round = 0; round < 200; ++round) {
        const size_t n = 1 + rng() % 300;
        Bytes s = header(0, n);
        for (int sym = 0; sym < 256; ++sym) put_u16(s, sym < 128 ? 32 : 0);
        for (int j = 0; j < 32; ++j) put_u32(s, (round & 1) ? rng() % 0x20000 : rng() % 4);
        const size_t words = rng() % (4 * n + 8);
        for (size_t w = 0; w < words; ++w) put_u16(s, static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng()));
        expect_kernels_agree(s, "low states");
    }
}

TEST(RansFuzz, random_garbage_never_crashes) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; ++round) {
        Bytes s(rng() % 900);
        for (auto& b : s) b = static_cast<uint8_t>(rng());
        if (!s.empty()) s[0] = static_cast<uint8_t>(rng() % 3);
        if (s.size() >= 9) {
            const uint64_t n = rng() % 2000;
            std::memcpy(s.data() + 1, &n, 8);
        }
        if (s.empty()) continue;
        expect_kernels_agree(s, "garbage");
    }
}

}  // namespace
}  // namespace zelk
