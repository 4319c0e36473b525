// Reverse complement and code conversion through 256-entry byte tables: one
// load per byte, which the compiler keeps branch-free. The byte-by-byte rule
// is the whole definition; there is no separate vector path to keep in step.
#include "dna/bases.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zelk {

namespace {

using Table = std::array<uint8_t, 256>;

constexpr Table identity_table() {
    Table t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    return t;
}

constexpr Table upper_complement_table() {
    Table t = identity_table();
    t['A'] = 'T';
    t['T'] = 'A';
    t['C'] = 'G';
    t['G'] = 'C';
    return t;
}

constexpr Table full_complement_table() {
    Table t = upper_complement_table();
    t['a'] = 't';
    t['t'] = 'a';
    t['c'] = 'g';
    t['g'] = 'c';
    return t;
}

constexpr Table code_table() {
    Table t{};
    for (int i = 0; i < 256; ++i) t[i] = i < 4 ? static_cast<uint8_t>(kBaseAlphabet[i]) : 'A';
    return t;
}

constexpr Table kUpperComplement = upper_complement_table();
constexpr Table kFullComplement = full_complement_table();
constexpr Table kCodeToBase = code_table();

}  // namespace

void revcomp_into(std::span<const uint8_t> src, std::span<uint8_t> dst) {
    if (src.size() != dst.size()) {
        // A sizing bug in the caller; archive data cannot reach this.
        std::fputs("revcomp_into: length mismatch\n", stderr);
        std::abort();
    }
    const size_t n = src.size();
    if (n != 0 && src.data() == dst.data()) {
        // The same buffer: swap from both ends so no byte is read after it was written.
        uint8_t* p = dst.data();
        for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
            const uint8_t a = p[i];
            p[i] = kFullComplement[p[j]];
            p[j] = kFullComplement[a];
        }
        if (n % 2 == 1) p[n / 2] = kFullComplement[p[n / 2]];
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = kFullComplement[src[n - 1 - i]];
}

std::vector<uint8_t> reverse_complement(std::span<const uint8_t> bases) {
    const size_t n = bases.size();
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = kUpperComplement[bases[n - 1 - i]];
    return out;
}

void append_codes_as_bases(std::vector<uint8_t>& out, std::span<const uint8_t> codes) {
    const size_t start = out.size();
    out.resize(start + codes.size());
    for (size_t i = 0; i < codes.size(); ++i) out[start + i] = kCodeToBase[codes[i]];
}

std::vector<uint8_t> codes_to_bases(std::span<const uint8_t> codes) {
    std::vector<uint8_t> out;
    append_codes_as_bases(out, codes);
    return out;
}

}  // namespace zelk
