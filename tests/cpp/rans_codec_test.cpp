// rANS round trips: encoder-written streams decode to their input with every
// kernel, the vector encoders write the scalar encoder's bytes, and the
// frequency normalisation gives its worked values.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rans/rans.h"
#include "support/fastq.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

// Used only to print a note for vector kernels this processor lacks.
constexpr RansKernel kVectorKernels[] = {RansKernel::Avx2, RansKernel::Avx512};
constexpr RansKernel kAllKernels[] = {RansKernel::Scalar, RansKernel::Avx2, RansKernel::Avx512};

// Skewed bytes: mostly a few symbols with long tails, like qualities.
Bytes skewed(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> geo(0.3);
    Bytes b(n);
    // Values 33..92, mostly the lowest few, because a geometric draw with p = 0.3 is 0 about 30%
    // of the time.
    for (auto& x : b) x = static_cast<uint8_t>(33 + (geo(rng) % 60));
    return b;
}

// One byte value in ~85% of places: its frequency is above 2048, which the
// encoder handles apart from the others.
Bytes dominant(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // The other 15% are drawn from the 20 letters A..T. About 0.85 * 4096 ≈ 3482 of the normalised
    // total goes to 'F'.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 100 < 85 ? 'F' : 'A' + rng() % 20);
    return b;
}

Bytes uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Every byte value occurs, so the order-0 table is dense.
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes encode(const Bytes& d, RansOrder order, RansKernel k = RansKernel::Scalar) {
    auto r = rans_encode_with_kernel(k, d.data(), d.size(), order);
    EXPECT_TRUE(r.ok());
    // A failed encode is reported by EXPECT_TRUE before value() is taken.
    return std::move(r).value();
}

std::array<uint32_t, 256> counts_of(std::initializer_list<std::pair<int, uint32_t>> c) {
    std::array<uint32_t, 256> a{};
    // Unlisted symbols keep a count of 0.
    for (auto [s, n] : c) a[s] = n;
    return a;
}

// ---- normalize_freqs -------------------------------------------------------

struct NormCase {
    const char* name;
    std::array<uint32_t, 256> counts;
    std::vector<std::pair<int, uint16_t>> expect;  // symbol -> frequency
};

std::array<uint32_t, 256> skewed_counts() {
    std::array<uint32_t, 256> a;
    a.fill(1);
    // Symbol 0 holds 10000 of the 10255 total counts.
    a[0] = 10000;
    return a;
}
std::array<uint32_t, 256> all_ones() {
    std::array<uint32_t, 256> a;
    a.fill(1);
    // All 256 symbols equal: 4096 / 256 = 16 each.
    return a;
}

TEST(NormalizeFreqs, worked_values) {
    const NormCase cases[] = {
        {"three_equal", counts_of({{'A', 1}, {'B', 1}, {'C', 1}}), {{'A', 1366}, {'B', 1365}, {'C', 1365}}},
        {"one_two", counts_of({{'A', 1}, {'B', 2}}), {{'A', 1365}, {'B', 2731}}},
        {"five_five_one", counts_of({{10, 5}, {20, 5}, {30, 1}}), {{10, 1863}, {20, 1861}, {30, 372}}},
        {"floors_raised_to_one", skewed_counts(), {{0, 3841}, {1, 1}, {255, 1}, {128, 1}}},
        {"all_ones", all_ones(), {{0, 16}, {100, 16}, {255, 16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RansFreqTable t = normalize_freqs(c.counts);
        uint32_t sum = 0;
        for (int s = 0; s < 256; ++s) {
            sum += t.freq[s];
            // A symbol gets a nonzero frequency exactly when it had a nonzero count.
            EXPECT_EQ(t.freq[s] == 0, c.counts[s] == 0) << s;
            // cum is the running prefix sum of freq, with cum[0] = 0.
            EXPECT_EQ(t.cum[s + 1], t.cum[s] + t.freq[s]);
        }
        EXPECT_EQ(sum, 4096u);
        EXPECT_EQ(t.cum[256], 4096);
        for (auto [s, f] : c.expect) EXPECT_EQ(t.freq[s], f) << "symbol " << s;
        // slot2sym must invert cum: each of the 4096 slots belongs to the symbol whose [cum[s],
        // cum[s+1]) holds it.
        for (int slot = 0; slot < 4096; ++slot) {
            const int s = t.slot2sym[slot];
            ASSERT_TRUE(t.cum[s] <= slot && slot < t.cum[s + 1]) << slot;
        }
    }
}

TEST(NormalizeFreqs, no_counts_gives_all_zero) {
    std::array<uint32_t, 256> zero{};
    // With no counts the table stays all zero and does not sum to 4096.
    const RansFreqTable t = normalize_freqs(zero);
    for (int s = 0; s < 256; ++s) EXPECT_EQ(t.freq[s], 0);
    for (int s = 0; s <= 256; ++s) EXPECT_EQ(t.cum[s], 0);
}

// ---- stream layout ---------------------------------------------------------

TEST(RansFormat, empty_input_is_nine_bytes_of_order0) {
    for (RansOrder o : {RansOrder::Order0, RansOrder::Order1}) {
        Bytes s = encode({}, o);
        // A 1-byte order tag plus an 8-byte little-endian length of 0, with no table or states.
        ASSERT_EQ(s.size(), 9u);
        EXPECT_EQ(s[0], static_cast<uint8_t>(o));
        for (int i = 1; i < 9; ++i) EXPECT_EQ(s[i], 0);
    }
    auto best = rans_encode_smallest(nullptr, 0);
    ASSERT_TRUE(best.ok());
    // For empty input the smallest stream is the order-0 form, tag 0.
    EXPECT_EQ(best.value(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RansFormat, single_byte_run_has_no_words_and_order0_wins) {
    for (uint8_t byte : {uint8_t{0}, uint8_t{'Q'}}) {
        const Bytes d(5000, byte);
        Bytes s0 = encode(d, RansOrder::Order0);
        // 9 header bytes + 256 two-byte frequencies + 32 four-byte states = 649, with no
        // renormalisation words after them.
        ASSERT_EQ(s0.size(), 649u);
        // The table starts after the 9-byte header; this symbol's little-endian entry holds the
        // whole 4096.
        EXPECT_EQ(s0[9 + 2 * byte] | (s0[10 + 2 * byte] << 8), 4096);
        for (int j = 0; j < 32; ++j) {
            uint32_t st;
            std::memcpy(&st, s0.data() + 521 + 4 * j, 4);
            // A symbol with frequency 4096 leaves every lane's state at its initial 0x10000.
            EXPECT_EQ(st, 0x10000u);
        }
        Bytes s1 = encode(d, RansOrder::Order1);
        // Header, 32-byte context bitmap, one 512-byte table per present context, and 128 bytes of
        // states. A run of 0 uses only context 0. A run of 'Q' uses contexts 0 and 'Q': 9 + 32 +
        // 1024 + 128 = 1193.
        EXPECT_EQ(s1.size(), 9u + 32 + 512 * (byte == 0 ? 1 : 2) + 128);
        auto best = rans_encode_smallest(d.data(), d.size());
        ASSERT_TRUE(best.ok());
        // The smallest choice must be the order-0 stream byte for byte.
        EXPECT_EQ(best.value(), s0);
        auto back = rans_decode(best.value(), d.size());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), d);
    }
}

TEST(RansFormat, smallest_prefers_order1_on_context_heavy_data) {
    Bytes d;
    for (int i = 0; i < 20000; ++i) d.push_back(static_cast<uint8_t>("ACGT"[i % 4]));
    auto best = rans_encode_smallest(d.data(), d.size());
    ASSERT_TRUE(best.ok());
    // In repeating ACGT each base fully predicts the next, so order 1 beats order 0 and the tag is
    // 1.
    EXPECT_EQ(best.value()[0], 1);
    EXPECT_EQ(best.value(), encode(d, RansOrder::Order1));
}

// ---- per-kernel round trips ------------------------------------------------

class RansKernels : public ::testing::TestWithParam<RansKernel> {
protected:
    void SetUp() override {
        // GTEST_SKIP ends the test for kernels this processor cannot run.
        if (!rans_kernel_supported(GetParam()))
            GTEST_SKIP() << rans_kernel_name(GetParam()) << " kernel not supported on this processor";
    }
};

TEST_P(RansKernels, every_length_to_1000_round_trips_and_matches_scalar) {
    const RansKernel k = GetParam();
    for (size_t n = 0; n <= 1000; ++n) {
        const uint32_t seed = static_cast<uint32_t>(n);
        // n % 3 cycles through uniform, skewed and dominant data, so each length meets one
        // distribution.
        const Bytes d = n % 3 == 0 ? uniform(n, seed) : n % 3 == 1 ? skewed(n, seed) : dominant(n, seed);
        // Order 1 runs the one scalar loop whatever the kernel: once is enough.
        for (RansOrder o : {RansOrder::Order0, RansOrder::Order1}) {
            if (o == RansOrder::Order1 && k != RansKernel::Scalar) continue;
            // Uniform bytes give order 1 ~256 tables: costly, so only now and then.
            if (o == RansOrder::Order1 && n % 3 == 0 && n % 50 != 0) continue;
            const Bytes scalar = encode(d, o, RansKernel::Scalar);
            // Vector encoders must write exactly the scalar encoder's bytes.
            if (k != RansKernel::Scalar) ASSERT_EQ(encode(d, o, k), scalar) << "encoder differs at n=" << n;
            // Each kernel decodes the scalar stream, bounded by the expected length n.
            auto back = rans_decode_with_kernel(k, scalar.data(), scalar.size(), n);
            ASSERT_TRUE(back.ok()) << "n=" << n << " " << back.error().to_string();
            ASSERT_EQ(back.value(), d) << "n=" << n << " order " << int(o);
        }
    }
}

TEST_P(RansKernels, words_end_exactly_where_needed) {
    // Trailing bytes are ignored; the stream as written is the shortest
    // that decodes.
    for (size_t n : {31u, 32u, 33u, 64u, 200u, 4099u}) {
        const Bytes d = uniform(n, 7);
        Bytes s = encode(d, RansOrder::Order0);
        Bytes padded = s;
        padded.insert(padded.end(), {1, 2, 3, 4, 5});
        auto a = rans_decode_with_kernel(GetParam(), padded.data(), padded.size(), n);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.value(), d);
        // Dropping the final byte must fail, so no written byte is surplus.
        auto b = rans_decode_with_kernel(GetParam(), s.data(), s.size() - 1, n);
        ASSERT_FALSE(b.ok()) << n;
    }
}

// Large inputs, built and scalar-encoded once for all kernels.
struct LargeCase {
    Bytes data;
    Bytes stream;
};
const std::vector<LargeCase>& large_cases() {
    // The static local is built once on first use and shared by all three kernel instantiations.
    static const std::vector<LargeCase> cases = [] {
        std::vector<LargeCase> v;
        for (size_t n : {size_t{1} << 20, size_t{16} << 20}) {
            // Cheap skewed bytes (xorshift, low bits folded): mostly a few values.
            Bytes d(n);
            uint32_t x = 2463534242u;
            for (auto& b : d) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                // Setting bit 16 caps the trailing-zero count at 16, giving values 40..91. The
                // count is 0 half the time, so low values dominate. x >> 30 adds 0..3.
                b = static_cast<uint8_t>(40 + __builtin_ctz(x | 0x10000) * 3 + (x >> 30));
            }
            Bytes s = encode(d, RansOrder::Order0, RansKernel::Scalar);
            v.push_back({std::move(d), std::move(s)});
        }
        return v;
    }();
    return cases;
}

TEST_P(RansKernels, large_inputs_round_trip) {
    const RansKernel k = GetParam();
    for (const auto& c : large_cases()) {
        // ASSERT_TRUE on == keeps a failure from printing megabyte buffers, which ASSERT_EQ would
        // do.
        if (k != RansKernel::Scalar) ASSERT_TRUE(encode(c.data, RansOrder::Order0, k) == c.stream) << c.data.size();
        auto back = rans_decode_with_kernel(k, c.stream.data(), c.stream.size(), c.data.size());
        ASSERT_TRUE(back.ok());
        ASSERT_TRUE(back.value() == c.data) << c.data.size();
    }
}

TEST_P(RansKernels, single_symbol_table_reads_no_words) {
    // freq 4096 for one symbol, arbitrary stored states >= 0x10000: every
    // state stays put and nothing after the states is read.
    Bytes s = {0};
    const uint64_t n = 1000;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (int sym = 0; sym < 256; ++sym) {
        const uint16_t f = sym == 'x' ? 4096 : 0;
        s.push_back(static_cast<uint8_t>(f));
        s.push_back(static_cast<uint8_t>(f >> 8));
    }
    std::mt19937 rng(3);
    for (int j = 0; j < 32; ++j) {
        // Values run from 0x10000 up to 0x10000 + 0xFFFEFFFE = 0xFFFFFFFE, so they fit 32 bits and
        // are never below 0x10000.
        const uint32_t st = 0x10000u + rng() % 0xFFFEFFFFu;
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<uint8_t>(st >> (8 * b)));
    }
    // The stream ends right after the states, so decoding succeeds only if no word is read.
    auto out = rans_decode_with_kernel(GetParam(), s.data(), s.size(), n);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), Bytes(n, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Kernels, RansKernels, ::testing::ValuesIn(kAllKernels),
                         [](const auto& info) { return std::string(rans_kernel_name(info.param)); });

// ---- real data, all kernels at once ----------------------------------------

TEST(RansRealData, round_trip_real_reads_with_every_kernel) {
    const auto reads = test::illumina_reads(500);
    Bytes quals, names;
    for (const auto& r : reads) {
        quals.insert(quals.end(), r.quality.begin(), r.quality.end());
        names.insert(names.end(), r.name.begin(), r.name.end());
        // Names are newline-separated so that order 1 sees a boundary context between them.
        names.push_back('\n');
    }
    for (const Bytes* d : {&quals, &names}) {
        for (RansOrder o : {RansOrder::Order0, RansOrder::Order1}) {
            const Bytes s = encode(*d, o);
            // Real qualities and names must shrink under both orders.
            EXPECT_LT(s.size(), d->size());
            for (RansKernel k : kAllKernels) {
                // Unsupported kernels are skipped, so the test runs anywhere.
                if (!rans_kernel_supported(k)) continue;
                EXPECT_EQ(encode(*d, o, k), s) << rans_kernel_name(k);
                auto back = rans_decode_with_kernel(k, s.data(), s.size(), d->size());
                ASSERT_TRUE(back.ok()) << rans_kernel_name(k);
                EXPECT_EQ(back.value(), *d) << rans_kernel_name(k);
            }
        }
    }
}

TEST(RansKernelChoice, selected_kernel_is_the_best_supported) {
    const RansKernel k = rans_selected_kernel();
    EXPECT_TRUE(rans_kernel_supported(k));
    // The selected kernel must be AVX-512 whenever that is supported. AVX-512 selection implies
    // AVX2 support, and scalar is chosen only without AVX2.
    if (rans_kernel_supported(RansKernel::Avx512)) EXPECT_EQ(k, RansKernel::Avx512);
    if (k == RansKernel::Avx512) EXPECT_TRUE(rans_kernel_supported(RansKernel::Avx2));
    if (k == RansKernel::Scalar) EXPECT_FALSE(rans_kernel_supported(RansKernel::Avx2));
    // Missing vector kernels produce a printed note, not a failure.
    for (RansKernel v : kVectorKernels)
        if (!rans_kernel_supported(v)) std::printf("note: %s kernel not available here\n", rans_kernel_name(v));
}

}  // namespace
}  // namespace zelk
