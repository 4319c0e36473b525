// The long-read sequence codecs and the framings they share with the plain
// layout's global reference.
//
// Framings: the rANS sub-stream, the range sub-stream, the read layout at the
// head of a long-read payload and the exception pass that ends it. Codecs:
// the overlap codec (sequence codecs 1 and 2: reads as edit scripts against
// references carried in the payload or taken from the archive's global
// reference) and the tile codec (sequence codec 4: reads tiled from literal
// runs and edited copies of earlier reads of the same stream).
//
// Every failure here is LrOverlapError (shown as "malformed lroverlap block");
// no further detail is kept. Inputs are borrowed for the call only; results
// own their buffers; no state survives a call, so every function is safe to
// call from many threads at once.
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

// ---- Framings ---------------------------------------------------------------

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

// ---- Codecs -----------------------------------------------------------------

// The reads of one sequence stream: per-read lengths and all bases
// concatenated (ASCII). On success sum(lengths) == bases.size().
struct DecodedSequences {
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> bases;
};

// Overlap codec. `payload` is the coded stream without its codec byte;
// `mode` is the codec byte (1: references inside the payload, 2: the
// references are `contigs`, the global reference's contigs in frame order,
// borrowed for the call; a null `contigs` in mode 2 fails). The output (the
// layout's total, at most (payload.size() + 1) * 2^14 bytes) is allocated
// once; a failed allocation is reported as a malformed block.
LrResult<DecodedSequences> decode_lro(std::span<const uint8_t> payload, uint8_t mode,
                                      const std::vector<std::vector<uint8_t>>* contigs);

// The overlap payload's head: "LRO", the mode byte (must equal `mode`), then
// the read layout. `pos` is set just past the layout.
LrResult<ReadLayout> parse_lro_header(std::span<const uint8_t> payload, uint8_t mode, uint64_t& pos);

// The overlap payload's body from `pos` (group sizes to exception bytes)
// against `references` (each borrowed; group g aligns to references[g], the
// last group holds literal reads only). Returns the layout.total output bytes.
LrResult<std::vector<uint8_t>> decode_lro_body(std::span<const uint8_t> payload, uint64_t pos,
                                               std::span<const std::span<const uint8_t>> references,
                                               const ReadLayout& layout);

// Copies a rebuilt read to output[offsets[id], offsets[id + 1]); fails when
// `id` is out of range or the read's length differs from lengths[id].
LrResult<Unit> place_read(std::span<uint8_t> output, const ReadLayout& layout, uint64_t id,
                          std::span<const uint8_t> bases);

// Tile codec. `payload` is the coded stream without its codec byte. Output
// bounded and allocated as for decode_lro.
LrResult<DecodedSequences> decode_lrt(std::span<const uint8_t> payload);

}  // namespace zelk
