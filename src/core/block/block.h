// core/block: one plain-layout block from payload to records. The payload
// layout and its decode through the codec layers (tokenizer/, seq/,
// fqzcomp/), the XXH3 stream digests, stream selection, records and their
// FASTQ / FASTA text, the output buffer, and the global reference that
// sequence streams may align against. Uses core/container, the codec layers
// and xxHash; it decides nothing about threads beyond one block's own
// streams.
//
// One block of the plain layout: its payload layout, its stream digests and
// its decode.
//
// BlockPayload (little-endian), the plaintext of one block:
//   0  names digest u64     8  sequence digest u64   16 quality digest u64
//   24 record count n u32   28 names length N u32    32 names stream
//   32+N sequence length S u32, sequence stream; then quality length Q u32,
//   quality stream; the payload ends exactly after it.
//
// The digests are XXH3-64 (seed 0) of the decoded content:
//   names:    LE64(n), then per name LE32(len) || name
//   sequence: LE64(n), then every per-read LE32 length, then all bases
//   quality:  LE64(n), then the same lengths, then all quality bytes
// The lengths are the sequence stream's when it was decoded, otherwise the
// quality stream's; the quality digest never hashes a length list of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/stream_select.h"
#include "seq/sequence.h"

namespace zelk {

inline constexpr size_t BLOCK_PAYLOAD_FIXED_LEN = 32;

// A parsed payload: borrowed views of the three coded streams.
struct BlockPayload {
    uint64_t names_digest = 0;
    uint64_t sequence_digest = 0;
    uint64_t quality_digest = 0;
    uint32_t record_count = 0;
    std::span<const uint8_t> names;
    std::span<const uint8_t> sequence;
    std::span<const uint8_t> quality;
};

// Splits a payload without decoding anything. Errors: Truncated (the fixed
// fields, a length field or a stream running past the end), Malformed "block
// payload has trailing bytes after the three streams".
ArchiveResult<BlockPayload> parse_block_payload(std::span<const uint8_t> payload);

struct BlockDigests {
    uint64_t names = 0;
    uint64_t sequence = 0;
    uint64_t quality = 0;
};

// The three digests of one block's decoded content; inputs borrowed.
BlockDigests block_stream_digests(uint64_t n, std::span<const std::string> names, std::span<const uint32_t> lengths,
                                  std::span<const uint8_t> bases, std::span<const uint8_t> quality);

// A decoded block: the selected streams as parallel columns.
struct DecodedBlock {
    // One name per record; empty when names were not selected.
    std::vector<std::string> names;
    // One length per record: the sequence stream's when it was decoded, else
    // the quality stream's; empty when neither was decoded.
    std::vector<uint32_t> lengths;
    // All bases concatenated; empty unless the sequence was selected (bases
    // decoded only for the quality decoder are dropped).
    std::vector<uint8_t> bases;
    uint64_t record_count = 0;
    // All quality bytes concatenated; empty unless the quality was selected.
    std::vector<uint8_t> quality;
};

// Decodes the selected streams of one block payload (plaintext, borrowed) and
// verifies their record counts and digests. `ref` is the archive's global
// reference or nullptr; borrowed read-only and shareable between concurrent
// calls. Names and sequence+quality run as a two-way fork-join on the calling
// thread's task arena (the shared default arena outside every pool); a
// quality stream coded against the bases is decoded strictly after the
// sequence. A skipped stream is never decoded nor checked.
// Errors, first one wins: Truncated / Malformed from parsing; NameStream; the
// sequence decoder's own error; QualityStream; Malformed "block stream length
// disagreement"; CrcMismatch "block names digest" / "block sequence digest" /
// "block quality digest"; Malformed "block too large to allocate" when memory
// runs out.
ArchiveResult<DecodedBlock> decode_block_select(std::span<const uint8_t> payload, const ReferenceFrame* ref,
                                                StreamSelect select);

// All three streams, no reference (random access to one row group).
inline ArchiveResult<DecodedBlock> decode_block(std::span<const uint8_t> payload) {
    return decode_block_select(payload, nullptr, StreamSelect::all());
}

// Each digest alone (the three-way form calls these).
uint64_t names_digest(uint64_t n, std::span<const std::string> names);
uint64_t column_digest(uint64_t n, std::span<const uint32_t> lengths, std::span<const uint8_t> bytes);

}  // namespace zelk
