// Test-only encoders for the sequence stream: the nucleotide context model
// (codec 0) and reflzma with its container (codec 3), written from the
// stream formats on the test range encoder. They share no model code with
// the decoders, so a misread rule fails a round trip instead of cancelling.
//
// Entry point for whole streams: encode_sequence_stream(reads, options)
// returns the coded sequence stream, codec byte included, ready to store as
// a row group's sequence stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelk::test {

enum class CmLengthList : uint8_t {
    Auto,     // uniform when every read has the same length, else per read
    Uniform,  // flag non-zero; requires every read to have the same length
    PerRead,  // flag zero, one varint per read
};

struct CmOptions {
    unsigned k = 11;  // order, 1..11
    unsigned t = 0;   // hashed order; the hashed tier is on when k < t and h != 0
    unsigned h = 0;   // hashed slot bits
    CmLengthList lengths = CmLengthList::Auto;
    // Lower k (and h, turning the hashed tier off at 0) until the stream's
    // own bounds allow them for the number of bases: 4^k <= max(G, 4) and
    // 2^h <= G. Off: the header holds exactly k, t, h (for refusal tests).
    bool fit_to_input = true;
};

// One nucleotide context model stream (the codec-0 payload, no codec byte).
// A C G T code as themselves, 'N' as N; every other byte codes as N and is
// restored through the exception list.
std::vector<uint8_t> encode_nucleotide_cm(const std::vector<std::string>& reads, const CmOptions& options = {});

// What the reflzma encoder chose, for tests that want every path taken.
struct ReflzmaStats {
    uint64_t literals = 0;
    uint64_t matched_literals = 0;  // literals right after a match
    uint64_t matches = 0;           // new distances
    uint64_t short_reps = 0;
    uint64_t reps[4] = {0, 0, 0, 0};  // rep0 (long) .. rep3
    uint64_t long_lengths = 0;        // lengths of 18 and more (the high tree)
    uint32_t max_length = 0;
    uint32_t max_distance = 0;
};

// A reflzma stream of `data` (the decoder is told data.size()): greedy
// parsing over hash chains, trying the four repeated distances first.
std::vector<uint8_t> encode_reflzma(std::span<const uint8_t> data, ReflzmaStats* stats = nullptr);

// The codec-3 payload: read count, read lengths, base count, reflzma stream.
std::vector<uint8_t> encode_reflzma_container(const std::vector<std::string>& reads, ReflzmaStats* stats = nullptr);

struct SeqStreamOptions {
    uint8_t codec = 0;  // 0: nucleotide context model; 3: reflzma
    CmOptions cm;
};

// A whole coded sequence stream, codec byte first.
std::vector<uint8_t> encode_sequence_stream(const std::vector<std::string>& reads,
                                            const SeqStreamOptions& options = {});

}  // namespace zelk::test
