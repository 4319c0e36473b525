// core/reorder_layout: the archive layout whose reads are sorted for the
// sequence codec. Reads its fixed run of sections, decodes the chunks on the
// caller's task arena, then undoes the permutation and the flips and checks
// the output digest. Uses core/container for slices, core/block for records,
// text and the output buffer, and the reorder/ codec layer.
//
// The reorder layout (header flag 0x08): all reads of the archive sorted for
// the sequence codec, split into chunks, after the header as one fixed run of
// sections:
//
//   u64 read_count | "reorder flip bitmap" | "reorder permutation" |
//   "reorder name template" | ["reorder global reference", flag 0x20] |
//   u32 chunk_count | "reorder sequence block {i}" x chunk_count |
//   ("reorder name block {i}", "reorder quality block {i}") x chunk_count |
//   "reorder output digest" (8 bytes)
//
// Every quoted section is a framed slice whose label names it in a CRC
// mismatch. Two roads read them: the full road (`read_reorder_streams`, then
// `emit_reorder_records`, which restores the output order, flips and names
// and computes the XXH3-64 output digest) and the selected-streams road
// (`decode_reorder_select`, which skips what its selection does not need and
// computes no digest). Nothing is decrypted on either road.
//
// Buffer contract: readers are borrowed and left after the last section read;
// results own their memory. Declared counts never size a reservation
// directly: chunk lists are capped at 1,048,576 entries up front and the
// per-record vectors are reserved exactly, fallibly, once the chunks decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/buffered_output.h"
#include "core/block/records.h"
#include "core/block/stream_select.h"
#include "core/container/header.h"
#include "core/container/io.h"
#include "core/pool/lifetime.h"
#include "core/container/source.h"
#include "tokenizer/names.h"

namespace zelk {

// Everything the full road decoded, per record in stored order.
struct ReorderStreams {
    std::vector<uint8_t> flip_bitmap;  // as stored
    std::vector<uint8_t> permutation;  // as stored (still rANS-coded)
    std::vector<std::string> sequences;
    std::vector<std::string> names;  // empty when a template is stored
    std::vector<uint32_t> quality_lengths;
    std::vector<uint8_t> quality_bytes;
    std::optional<NameTemplate> name_template;
    uint64_t read_count = 0;
    uint64_t chunk_count = 0;
    uint64_t output_digest = 0;
    // The quality chunks declare more qualities than the decoded bases, so
    // they were not decoded (qualities empty); records fail on their lengths.
    bool quality_total_disagrees = false;
};

// The full road: reads and decodes every section (chunk maps on `pool`, the
// calling thread waiting) and checks the per-record totals. Errors: Io
// (counts unreadable), those of read_framed_slice, NameStream (template or a
// names chunk), ClusteredStream (reference or a sequence chunk),
// QualityStream, Malformed "reorder output digest length", "reorder read
// count too large to allocate", "reordered stream length disagreement".
ArchiveResult<ReorderStreams> read_reorder_streams(ByteReader& input, CallArena& pool,
                                                   bool has_global_reference);

// The selected-streams road: reads (CRC-checked) only the sections `select`
// needs, skips the others unchecked, decodes the selected streams on `pool`
// and hands each record, in output order, to `sink`; returns read_count. A
// sink error ends the call as Io, unchanged; records already handed over stay
// delivered. No output digest is computed.
ArchiveResult<uint64_t> decode_reorder_select(ByteReader& input, CallArena& pool, bool keep_order,
                                              bool has_global_reference, StreamSelect select, RecordSink& sink);

// An empty list with room for exactly n entries; Malformed "reorder read
// count too large to allocate" when that cannot be had (never aborts).
ArchiveResult<std::vector<std::string>> alloc_read_slots(uint64_t n);
ArchiveResult<std::vector<uint32_t>> alloc_read_lengths(uint64_t n);

// One decoded name/quality chunk pair.
struct ReorderChunk {
    std::vector<std::string> names;
    std::vector<uint32_t> quality_lengths;
    std::vector<uint8_t> quality_bytes;
};

// Names (unless `skip_names`: then none and the block is not looked at), then
// qualities without record sequences (unless `skip_quality`). NameStream /
// QualityStream.
ArchiveResult<ReorderChunk> decode_reorder_chunk(std::span<const uint8_t> name_block,
                                                 std::span<const uint8_t> quality_block, bool skip_names,
                                                 bool skip_quality = false);

// ---- Output order, flips, digest ----

// Whether record i (stored order) is flipped: bit i%8 of byte i/8; records
// past the bitmap are not.
inline bool flip_bit(std::span<const uint8_t> bitmap, uint64_t i) {
    return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1);
}

// The stored sequences moved to their output positions, each flipped one
// reverse-complemented. Errors: Malformed "bad permutation", "permutation
// length mismatch", "permutation out of range". Positions used twice keep the
// later sequence; unused positions stay empty.
ArchiveResult<std::vector<std::string>> apply_permutation(std::vector<std::string> sequences,
                                                          std::span<const uint8_t> flip_bitmap,
                                                          std::span<const uint8_t> permutation, uint64_t read_count);

// XXH3-64 (seed 0) over records in output order: per record u32 LE name
// length, name, u32 LE sequence length, sequence, quality; closed with the
// u64 LE record count.
class OutputDigest {
public:
    OutputDigest();
    ~OutputDigest();
    OutputDigest(const OutputDigest&) = delete;
    OutputDigest& operator=(const OutputDigest&) = delete;

    void update(std::string_view name, std::string_view sequence, std::string_view quality);
    uint64_t finish();

private:
    void* state_;  // XXH3_state_t
    uint64_t count_ = 0;
};

inline void output_digest_update(OutputDigest& d, std::string_view name, std::string_view sequence,
                                 std::string_view quality) {
    d.update(name, sequence, quality);
}
inline uint64_t output_digest_finish(OutputDigest& d) { return d.finish(); }

// The full road's records, in output order, each handed to `consumer` as
// (name, sequence, quality); returns the finished digest. Takes over the
// streams' sequences. Errors: those of apply_permutation (keep_order),
// Malformed "quality underrun", "reordered sequence length mismatch", or the
// consumer's own error, unchanged.
using ReorderConsumer =
    std::function<ArchiveResult<Unit>(std::string_view name, std::string_view sequence, std::string_view quality)>;
ArchiveResult<uint64_t> emit_reorder_records(ReorderStreams& streams, bool keep_order, const ReorderConsumer& consumer);

// ---- The whole-archive driver's road ----

// Where a reorder-layout decode goes: FASTQ text (full road, digest compared
// after the output is flushed), FASTA text (names and sequence through the
// selected-streams road), or records: all three streams take the full road
// with its digest check, any other selection the selected-streams road.
struct ReorderOutput {
    // Text forms: the call's output buffer. On success the FASTQ road drains
    // and flushes it before comparing the digest; on failure draining is the
    // caller's.
    BufferedOutput* text = nullptr;
    bool fasta = false;
    RecordSink* sink = nullptr;  // record form (text == nullptr)
    StreamSelect select = StreamSelect::all();
};

// Decodes the sections that follow the header (`input` positioned at
// header_len) into `out`; returns the records written. A stored output digest
// that differs is CrcMismatch "reorder output digest", reported after every
// record was written and the text output flushed.
ArchiveResult<uint64_t> decode_reorder_layout(ByteReader& input, CallArena& pool, const ArchiveHeader& header,
                                              const ReorderOutput& out);

}  // namespace zelk
