// Range decoder and adaptive models: round trips through the test encoder
// (which has its own models), the halving rule, and zeros past the end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "range/range_coder.h"
#include "support/range_encoder.h"

namespace zelk {
namespace {

using test::EncModel;
using test::RangeEncoder;

// Skewed symbols over k values, with runs, so models adapt and halve.
std::vector<unsigned> symbols(size_t n, unsigned k, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned> s(n);
    unsigned cur = 0;
    for (auto& x : s) {
        const uint32_t r = rng() % 100;
        if (r < 70) {
            x = cur;
        } else if (r < 97) {
            x = rng() % k;
        } else {
            cur = rng() % k;
            x = cur;
        }
    }
    return s;
}

// An exact-size heap copy, so that reading past the end would show in ASan.
struct HeapBytes {
    explicit HeapBytes(const std::vector<uint8_t>& v) : n(v.size()), p(new uint8_t[v.size() ? v.size() : 1]) {
        if (n) std::memcpy(p.get(), v.data(), n);
    }
    size_t n;
    std::unique_ptr<uint8_t[]> p;
};

// Many models chosen by the previous symbol, as a context model would.
template <typename Model>
void round_trip(unsigned k, size_t n, uint32_t seed) {
    const auto syms = symbols(n, k, seed);
    RangeEncoder enc;
    std::vector<EncModel> emodels(k, EncModel(k));
    unsigned prev = 0;
    for (unsigned s : syms) {
        test::encode_symbol(enc, emodels[prev], s);
        prev = s;
    }
    const HeapBytes bytes(enc.finish());

    RangeDecoder dec(bytes.p.get(), bytes.n);
    std::vector<Model> models(k);
    prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned s = decode_symbol(models[prev], dec);
        ASSERT_EQ(s, syms[i]) << "symbol " << i << " of " << n;
        prev = s;
    }
    for (unsigned c = 0; c < k; ++c)
        for (unsigned j = 0; j < k; ++j) ASSERT_EQ(models[c].freq[j], emodels[c].freq[j]);
}

TEST(RangeCoder, round_trip_symbol_model4) {
    for (size_t n : {0u, 1u, 2u, 100u, 50000u}) round_trip<SymbolModel4>(4, n, 11 + n);
}
TEST(RangeCoder, round_trip_symbol_model5) {
    for (size_t n : {0u, 1u, 3u, 100u, 50000u}) round_trip<SymbolModel5>(5, n, 22 + n);
}
TEST(RangeCoder, round_trip_compact_symbol_model5) {
    for (size_t n : {0u, 1u, 7u, 100u, 50000u}) round_trip<CompactSymbolModel5>(5, n, 33 + n);
}

TEST(RangeCoder, model_update_matches_decode_adaptation) {
    // A context model adapts extra tiers with model_update; the decoded tier
    // adapts inside decode_symbol. Both must follow one rule.
    const auto syms = symbols(20000, 5, 5);
    RangeEncoder enc;
    EncModel em(5);
    for (unsigned s : syms) test::encode_symbol(enc, em, s);
    const HeapBytes bytes(enc.finish());
    RangeDecoder dec(bytes.p.get(), bytes.n);
    CompactSymbolModel5 decoded, shadow;
    for (unsigned s : syms) {
        ASSERT_EQ(decode_symbol(decoded, dec), s);
        model_update(shadow, s);
    }
    for (int j = 0; j < 5; ++j) EXPECT_EQ(decoded.freq[j], shadow.freq[j]);
}

TEST(SymbolModels, halving_after_512_updates_of_one_symbol) {
    SymbolModel4 m4;
    SymbolModel5 m5;
    CompactSymbolModel5 c5;
    for (int i = 0; i < 512; ++i) {
        model_update(m4, 0);
        model_update(m5, 0);
        model_update(c5, 0);
    }
    EXPECT_EQ(m4.freq[0], 4097);
    EXPECT_EQ(m4.total, 4100u);
    for (int j = 1; j < 4; ++j) EXPECT_EQ(m4.freq[j], 1);
    EXPECT_EQ(m5.freq[0], 4097);
    EXPECT_EQ(m5.total, 4101u);
    EXPECT_EQ(c5.freq[0], 4097);
    EXPECT_EQ(c5.total(), 4101u);
    for (int j = 1; j < 5; ++j) EXPECT_EQ(c5.freq[j], 1);

    // The same through real decodes of 512 zeros.
    RangeEncoder enc;
    EncModel em(4);
    for (int i = 0; i < 512; ++i) test::encode_symbol(enc, em, 0);
    EXPECT_EQ(em.freq, (std::vector<uint32_t>{4097, 1, 1, 1}));
    const HeapBytes bytes(enc.finish());
    RangeDecoder dec(bytes.p.get(), bytes.n);
    SymbolModel4 d;
    for (int i = 0; i < 512; ++i) ASSERT_EQ(decode_symbol(d, dec), 0u);
    EXPECT_EQ(d.freq[0], 4097);
    EXPECT_EQ(d.total, 4100u);
}

TEST(SymbolModels, halving_rounds_up) {
    CompactSymbolModel5 m;
    const uint16_t f[5] = {1, 2, 3, 8185, 1};  // total 8192
    std::memcpy(m.freq, f, sizeof f);
    model_update(m, 4);  // 8208 > 8192: halve, the updated 17 included
    const uint16_t want[5] = {1, 1, 2, 4093, 9};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(m.freq[j], want[j]) << j;

    SymbolModel5 s;
    std::memcpy(s.freq, f, sizeof f);
    s.total = 8176;  // 8176 + 16 = 8192: not above the limit, no halving
    s.freq[3] = 8169;
    model_update(s, 3);
    EXPECT_EQ(s.freq[3], 8185);
    EXPECT_EQ(s.total, 8192u);
}

TEST(RangeDecoderTest, short_input_reads_zeros_and_starts_at_four) {
    const std::vector<uint8_t> two = {0xAB, 0xCD};
    const HeapBytes b(two);
    RangeDecoder d(b.p.get(), b.n);
    EXPECT_EQ(d.code, 0xABCD0000u);
    EXPECT_EQ(d.pos, 4u);
    EXPECT_EQ(d.low, 0u);
    EXPECT_EQ(d.range, 0xFFFFFFFFu);
    EXPECT_EQ(d.next_byte(), 0u);
    EXPECT_EQ(d.pos, 5u);

    RangeDecoder empty(nullptr, 0);
    EXPECT_EQ(empty.code, 0u);
    EXPECT_EQ(empty.pos, 4u);
    SymbolModel5 m;
    // code = low = 0 throughout: every symbol is the first, and the
    // decoder keeps shifting in zeros without failing.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(decode_symbol(m, empty), 0u);
    EXPECT_GT(empty.pos, 4u);
}

TEST(RangeDecoderTest, truncated_stream_decodes_without_failing) {
    const auto syms = symbols(5000, 4, 9);
    RangeEncoder enc;
    EncModel em(4);
    for (unsigned s : syms) test::encode_symbol(enc, em, s);
    const auto full = enc.finish();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, full.size() / 2}) {
        const HeapBytes b(std::vector<uint8_t>(full.begin(), full.begin() + cut));
        RangeDecoder d(b.p.get(), b.n);
        SymbolModel4 m;
        for (size_t i = 0; i < syms.size(); ++i) ASSERT_LT(decode_symbol(m, d), 4u);
    }
}

TEST(RangeDecoderTest, value_beyond_total_decodes_last_symbol) {
    SymbolModel4 m4;
    RangeDecoder d;
    d.code = 0xFFFFFFFFu;  // v = 0xFFFFFFFF / (0xFFFFFFFF / 4) = 4 = total
    EXPECT_EQ(decode_symbol(m4, d), 3u);
    EXPECT_EQ(m4.freq[3], 17);

    SymbolModel5 m5;
    RangeDecoder d5;
    d5.code = 0xFFFFFFFFu;
    EXPECT_EQ(decode_symbol(m5, d5), 4u);
    EXPECT_EQ(m5.freq[4], 17);
}

TEST(RangeCoder, binary_decisions_round_trip) {
    // Decisions as the quality mixing model codes them: Q = range >> 12,
    // bit 1 below Q * p. Decoded here by hand on the decoder's fields.
    std::mt19937 rng(31);
    std::vector<std::pair<uint32_t, int>> bits(30000);
    for (auto& [p, bit] : bits) {
        p = 1 + rng() % 4095;
        bit = (rng() % 4096) < p ? 1 : 0;
    }
    RangeEncoder enc;
    for (auto [p, bit] : bits) enc.encode_bit12(p, bit);
    const HeapBytes b(enc.finish());
    RangeDecoder d(b.p.get(), b.n);
    for (size_t i = 0; i < bits.size(); ++i) {
        const auto [p, bit] = bits[i];
        const uint32_t q = d.range >> 12;
        int got;
        if ((d.code - d.low) / q < p) {
            got = 1;
            d.range = q * p;
        } else {
            got = 0;
            d.low += q * p;
            d.range = (4096 - p) * q;
        }
        d.normalize();
        ASSERT_EQ(got, bit) << i;
    }
}

TEST(RangeCoder, mixed_scales_with_narrow) {
    // 11-bit decisions and direct bits (r = range >> 1) share one stream.
    std::mt19937 rng(8);
    struct Step {
        int kind;  // 0: 11-bit decision, 1: direct bit
        uint32_t p;
        int bit;
    };
    std::vector<Step> steps(20000);
    for (auto& s : steps) s = {static_cast<int>(rng() % 2), static_cast<uint32_t>(1 + rng() % 2047), static_cast<int>(rng() % 2)};
    RangeEncoder enc;
    for (const auto& s : steps) {
        if (s.kind == 0) {
            const uint32_t r = enc.range() >> 11;
            s.bit ? enc.narrow(r, s.p, 2048 - s.p) : enc.narrow(r, 0, s.p);
        } else {
            const uint32_t r = enc.range() >> 1;
            enc.narrow(r, s.bit ? 1 : 0, 1);
        }
    }
    const HeapBytes b(enc.finish());
    RangeDecoder d(b.p.get(), b.n);
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        int got;
        if (s.kind == 0) {
            const uint32_t r = d.range >> 11;
            if ((d.code - d.low) / r < s.p) {
                got = 0;
                d.range = r * s.p;
            } else {
                got = 1;
                d.low += r * s.p;
                d.range = (2048 - s.p) * r;
            }
        } else {
            const uint32_t r = d.range >> 1;
            got = (d.code - d.low) >= r;
            if (got) d.low += r;
            d.range = r;
        }
        d.normalize();
        ASSERT_EQ(got, s.bit) << i;
    }
}

}  // namespace
}  // namespace zelk
