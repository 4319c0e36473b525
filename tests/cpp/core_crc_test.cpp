#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/container/crc.h"

namespace {

uint32_t crc_of(const std::string& s) { return zelk::crc32c(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Crc32c, check_values) {
    EXPECT_EQ(crc_of("123456789"), 0xE3069283u);
    EXPECT_EQ(crc_of(""), 0u);
    EXPECT_EQ(crc_of("abc"), 0x364B3FB7u);
}

TEST(Crc32c, combine_joins_pieces_of_every_split) {
    EXPECT_EQ(zelk::crc32c_combine(crc_of("1234"), crc_of("56789"), 5), 0xE3069283u);
    EXPECT_EQ(zelk::crc32c_combine(0, crc_of("123456789"), 9), 0xE3069283u);

    std::mt19937 rng(7);
    std::vector<uint8_t> buf(70000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const uint32_t whole = zelk::crc32c(buf.data(), buf.size());
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{4096}, size_t{65537}, buf.size() - 1}) {
        uint32_t a = zelk::crc32c(buf.data(), cut);
        uint32_t b = zelk::crc32c(buf.data() + cut, buf.size() - cut);
        EXPECT_EQ(zelk::crc32c_combine(a, b, buf.size() - cut), whole) << "cut " << cut;
    }
    // Folding many pieces from 0, as the parallel whole-file check does.
    uint32_t running = 0;
    for (size_t off = 0; off < buf.size(); off += 1000) {
        size_t n = std::min<size_t>(1000, buf.size() - off);
        running = zelk::crc32c_combine(running, zelk::crc32c(buf.data() + off, n), n);
    }
    EXPECT_EQ(running, whole);
}

// Lengths beyond 2^32 go through the same squaring loop. Zero bytes make the
// reference computable: crc(A || zeros(n)) folds the same operator.
TEST(Crc32c, combine_lengths_above_4gib) {
    const uint64_t n = (uint64_t{1} << 32) + 12345;
    // crc(zeros(n)) computed by combining halves recursively vs. directly by doubling.
    std::vector<uint8_t> z(1 << 20, 0);
    uint32_t mib = zelk::crc32c(z.data(), z.size());
    uint32_t acc = 0;
    uint64_t done = 0;
    // 4096 MiB of zeros by doubling: crc(zeros(2^k MiB)).
    uint32_t pow_crc = mib;
    uint64_t pow_len = z.size();
    uint64_t remaining = n;
    std::vector<std::pair<uint32_t, uint64_t>> pieces;
    while (pow_len <= remaining) {
        pieces.push_back({pow_crc, pow_len});
        pow_crc = zelk::crc32c_combine(pow_crc, pow_crc, pow_len);
        pow_len *= 2;
    }
    // Assemble n = sum of chosen powers + tail.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->second <= remaining) {
            acc = zelk::crc32c_combine(acc, it->first, it->second);
            remaining -= it->second;
            done += it->second;
        }
    }
    acc = zelk::crc32c_combine(acc, zelk::crc32c(z.data(), remaining), remaining);
    done += remaining;
    ASSERT_EQ(done, n);
    // Same value through one combine with the big length: crc(zeros(n)) =
    // combine(crc(zeros(1)), crc(zeros(n-1)), n-1) must match.
    uint32_t one = zelk::crc32c(z.data(), 1);
    uint32_t rest = 0;
    uint64_t rem2 = n - 1;
    // Build crc(zeros(n-1)) the same way.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->second <= rem2) {
            rest = zelk::crc32c_combine(rest, it->first, it->second);
            rem2 -= it->second;
        }
    }
    rest = zelk::crc32c_combine(rest, zelk::crc32c(z.data(), rem2), rem2);
    EXPECT_EQ(zelk::crc32c_combine(one, rest, n - 1), acc);
}

}  // namespace
