// The framings that the long-read codecs and the plain layout's global
// reference share: the rANS sub-stream, the range sub-stream, the read layout
// at the head of a long-read payload and the exception pass that ends it.
//
// Every failure here is LrOverlapError (shown as "malformed lroverlap block");
// no further detail is kept. This header needs only bytes/, rans/ and range/.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "range/range_coder.h"

namespace zelk {

template <typename T>
using LrResult = Result<T, LrOverlapError>;

// Reads one rANS sub-stream of `payload` at `pos` (advanced past it): varint
// decoded length n (0: empty, nothing else stored), varint coded length m,
// m coded bytes that must lie inside the payload and decode to exactly n
// bytes. The rANS output is bounded by n before it is allocated. The result
// owns its bytes.
LrResult<std::vector<uint8_t>> read_rans_substream(std::span<const uint8_t> payload, uint64_t& pos);

// Reads a range sub-stream head at `pos`: varint symbol count k, varint coded
// length m, then opens a RangeDecoder over exactly those m bytes (borrowed
// from `payload`, which must outlive the decoder) and moves `pos` past them.
// k is for the caller's final count check.
LrResult<std::pair<uint64_t, RangeDecoder>> open_range_substream(std::span<const uint8_t> payload, uint64_t& pos);

// The read list of a long-read payload.
struct ReadLayout {
    uint64_t n_reads = 0;
    uint64_t total = 0;             // sum of lengths: the output length
    std::vector<uint32_t> lengths;  // n_reads entries
    std::vector<uint64_t> offsets;  // n_reads + 1 prefix sums; offsets.back() == total
};

// offsets[0] = 0, offsets[i+1] = offsets[i] + lengths[i]; fails when the last
// differs from `total`.
LrResult<std::vector<uint64_t>> offsets_from_lengths(std::span<const uint32_t> lengths, uint64_t total);

// Parses varint n_reads, varint total (at most (payload_len + 1) * 2^14,
// saturating), then a rANS sub-stream holding the n_reads lengths as varints
// (each below 2^32; extra bytes after them ignored). `payload_len` is the
// codec payload's length (the coded stream minus its codec byte); `payload`
// is that payload and `pos` moves past the layout.
LrResult<ReadLayout> parse_read_layout(std::span<const uint8_t> payload, uint64_t& pos, uint64_t payload_len);

// The exception pass over a rebuilt output: for each exception byte in order,
// the next varint of `deltas` advances a position (from 0, modulo 2^64) that
// must lie inside `output`, and the byte there is replaced. Extra deltas are
// ignored; too few fail.
LrResult<Unit> apply_exceptions(std::span<uint8_t> output, std::span<const uint8_t> deltas,
                                std::span<const uint8_t> exceptions);

}  // namespace zelk
