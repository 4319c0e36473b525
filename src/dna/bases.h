// DNA base utilities: reverse complements, 2-bit base codes and their
// conversion back to ASCII. No input byte is an error: bytes outside the
// listed alphabets pass through (complements) or map to a fixed value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk {

// The 2-bit code alphabet: code c < 4 is "ACGT"[c].
inline constexpr char kBaseAlphabet[5] = "ACGT";

// Writes the reverse complement of `src` into `dst`, which the caller sizes
// to exactly src.size() (both borrowed; `dst` may be `src` itself for an
// in-place flip, but must not otherwise overlap it). Complements
// A<->T, C<->G, a<->t, c<->g; every other byte is copied unchanged. Unequal
// sizes are a caller's bug, not a data error: the call stops the program with
// "revcomp_into: length mismatch".
void revcomp_into(std::span<const uint8_t> src, std::span<uint8_t> dst);

// New vector holding the reverse complement of `bases`; only upper-case
// A<->T and C<->G are complemented, every other byte is reversed unchanged.
std::vector<uint8_t> reverse_complement(std::span<const uint8_t> bases);

// 2-bit code of an upper-case base: A 0, C 1, G 2, T 3; anything else, and no
// byte at all (a position outside a reference), is 4.
inline uint8_t base_code(std::optional<uint8_t> base) {
    if (!base) return 4;
    switch (*base) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

// New vector of ASCII bases from code bytes: c < 4 -> "ACGT"[c], else 'A'.
std::vector<uint8_t> codes_to_bases(std::span<const uint8_t> codes);

// Appends the same mapping as codes_to_bases to `out`.
void append_codes_as_bases(std::vector<uint8_t>& out, std::span<const uint8_t> codes);

}  // namespace zelk
