/*
 * Checks the base helpers against per-byte rules written out in the test itself. It covers reverse
 * complement in both its forms, the base code of every byte and code-to-letter conversion. The two
 * reverse-complement forms differ: revcomp_into follows full_comp, which complements both cases,
 * while reverse_complement follows upper_comp, which leaves lowercase bytes as they are. Random
 * inputs at lengths on either side of 16 and 32 are compared byte by byte with those rules.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dna/bases.h"

namespace {

using zelk::append_codes_as_bases;
using zelk::base_code;
using zelk::codes_to_bases;
using zelk::reverse_complement;
using zelk::revcomp_into;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The plain per-byte rules, written out independently of the tables.
uint8_t full_comp(uint8_t b) {
    // Swaps A/T and C/G in each case; every other byte, N included, maps to itself.
    switch (b) {
        case 'A': return 'T';
        case 'T': return 'A';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'a': return 't';
        case 't': return 'a';
        case 'c': return 'g';
        case 'g': return 'c';
        default: return b;
    }
}
// Lowercase letters stay as they are, so 'a' stays 'a' while 'A' becomes 'T'.
uint8_t upper_comp(uint8_t b) { return (b >= 'a' && b <= 'z') ? b : full_comp(b); }

TEST(DnaBases, complements_keep_case_rules_apart) {
    const auto src = bytes("ACGTNacgtn");
    std::vector<uint8_t> dst(src.size());
    revcomp_into(src, dst);
    // Reversed, the source is "ntgcaNTGCA". Full complement gives "nacgtNACGT", and the
    // uppercase-only rule gives "ntgcaNACGT".
    EXPECT_EQ(str(dst), "nacgtNACGT");
    EXPECT_EQ(str(reverse_complement(src)), "ntgcaNACGT");
}

TEST(DnaBases, in_place_flip_matches_copy) {
    for (size_t n : {0, 1, 2, 9, 10, 33}) {
        std::vector<uint8_t> buf(n);
        for (size_t i = 0; i < n; ++i) buf[i] = "ACGTNacgtnX"[i % 11];
        std::vector<uint8_t> copy(n);
        revcomp_into(buf, copy);
        // Source and destination are the same buffer, which must give the same result as writing
        // into a separate copy.
        revcomp_into(buf, buf);
        EXPECT_EQ(buf, copy) << n;
    }
}

TEST(DnaBases, every_length_and_byte_follows_byte_rule) {
    std::mt19937 rng(11);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
        std::vector<uint8_t> src(n);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        // Puts known letters of both cases at the front of the otherwise random bytes.
        if (n >= 4) src[0] = 'A', src[1] = 'c', src[2] = 'G', src[3] = 't';
        std::vector<uint8_t> got(n);
        revcomp_into(src, got);
        auto got2 = reverse_complement(src);
        ASSERT_EQ(got2.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(got[i], full_comp(src[n - 1 - i]));
            EXPECT_EQ(got2[i], upper_comp(src[n - 1 - i]));
        }
        auto as_bases = codes_to_bases(src);
        // Codes 0 to 3 become A, C, G, T, and every other value becomes 'A'.
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(as_bases[i], src[i] < 4 ? "ACGT"[src[i]] : 'A');
    }
}

TEST(DnaBases, base_codes_of_every_byte) {
    for (int b = 0; b < 256; ++b) {
        // Only uppercase A, C, G, T get codes 0 to 3; every other byte, lowercase included, gets
        // 4, as does nullopt.
        uint8_t want = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4;
        EXPECT_EQ(base_code(static_cast<uint8_t>(b)), want) << b;
    }
    EXPECT_EQ(base_code(std::nullopt), 4);
    EXPECT_EQ(base_code('a'), 4);
}

TEST(DnaBases, codes_to_ascii_map_unknown_to_A) {
    const std::vector<uint8_t> codes{0, 1, 2, 3, 4, 255};
    EXPECT_EQ(str(codes_to_bases(codes)), "ACGTAA");
    std::vector<uint8_t> out = bytes("xy");
    append_codes_as_bases(out, codes);
    EXPECT_EQ(str(out), "xyACGTAA");
    // Appending no codes leaves the output unchanged.
    append_codes_as_bases(out, {});
    EXPECT_EQ(str(out), "xyACGTAA");
    EXPECT_TRUE(codes_to_bases({}).empty());
}

TEST(DnaBasesDeathTest, unequal_lengths_stop_the_program) {
    const auto src = bytes("ACG");
    std::vector<uint8_t> dst(2);
    // Destination length differs from source length, so the call must abort with this message.
    EXPECT_DEATH(revcomp_into(src, dst), "revcomp_into: length mismatch");
}

}  // namespace
