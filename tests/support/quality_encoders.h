// Test-only ENCODERS of the quality stream, every context mode (0, 1, 3, 4,
// 5, 6), written from the stream's format description on the test range
// encoder. They share no model code with the decoders, so a misread rule
// fails a round trip instead of cancelling out.
//
// Entry point: encode_quality_stream(lengths, qualities, sequence, mode,
// options) returns the whole coded stream (header, tables, payload).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fastq.h"

namespace zelk::test {

struct QualityEncodeOptions {
    uint8_t binning = 0;  // header byte 1, not used by the decoder
    // Symbol order; empty: the distinct quality bytes, ascending. Every
    // quality byte must be in it. alphabet[0] is the base byte.
    std::vector<uint8_t> alphabet;
    // Modes 4 and 6: one (b0, b1) pair per alphabet symbol; empty: a default
    // table derived from the quality values.
    std::vector<std::pair<uint8_t, uint8_t>> quantizer_pairs;
    // Modes 5 and 6.
    uint32_t segments = 9;       // warmup segment + chunks, 2..4096
    int64_t warmup_reads = -1;   // reads in the warmup; -1: a tenth of the reads (at least 1 when any)
    uint8_t chunk_variant = 1;   // 1 Adaptive, 2 Frozen
    // Read lengths in the repeated form when all reads have one length.
    bool allow_repeated_lengths = true;
};

// Extra facts about an encoded stream, for tests that damage parts of it.
struct QualityStreamInfo {
    size_t payload_offset = 0;              // first payload byte
    std::vector<uint64_t> segment_lengths;  // modes 5, 6
    uint64_t warmup_length = 0;             // modes 5, 6
};

// `qualities` holds the reads' quality bytes concatenated (sum of lengths);
// `sequence` the reads' bases, the same length (ignored by mode 0, which
// accepts an empty one). Throws std::invalid_argument on inconsistent input.
std::vector<uint8_t> encode_quality_stream(std::span<const uint32_t> lengths, std::span<const uint8_t> qualities,
                                           std::span<const uint8_t> sequence, uint8_t mode,
                                           const QualityEncodeOptions& options = {},
                                           QualityStreamInfo* info = nullptr);

// The columns of a set of reads, concatenated in read order.
struct QualityColumns {
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> qualities;
    std::vector<uint8_t> bases;
};
QualityColumns quality_columns(const std::vector<FastqRead>& reads);

inline std::vector<uint8_t> encode_quality_stream(const QualityColumns& c, uint8_t mode,
                                                  const QualityEncodeOptions& options = {},
                                                  QualityStreamInfo* info = nullptr) {
    return encode_quality_stream(c.lengths, c.qualities, c.bases, mode, options, info);
}

// Maps every quality byte to one of `levels` (2..8) representative values,
// like a binned instrument output; keeps lengths and bases.
QualityColumns bin_qualities(QualityColumns c, unsigned levels);

}  // namespace zelk::test
