// The sequence stream of a row group and its codecs.
//
// A coded sequence stream is one codec byte (SeqCodec) and the codec's
// payload. decode_sequence_stream is the only entry for whole streams; the
// nucleotide context model and the reflzma decoder are also called on their
// own by the reorder layout. Every result owns its buffers; inputs are
// borrowed for the call only. No state survives a call; every function here
// is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "seq/framing.h"

namespace zelk {

enum class SeqCodec : uint8_t {
    NucleotideCm = 0,
    LrOverlap = 1,
    LrOverlapShared = 2,
    RefLzma = 3,
    LrTile = 4,
};

// DecodedSequences (the result of every sequence codec) comes with the
// long-read framings from lroverlap/lroverlap.h, the lowest layer that needs it.

// The plain layout's global reference: its contigs in stored order. Filled by
// the archive layer; lent read-only to every block's sequence decode.
struct ReferenceFrame {
    std::vector<std::vector<uint8_t>> contigs;
};

template <typename T>
using SeqResult = Result<T, SeqError>;

// Decodes a whole coded sequence stream (codec byte included). `frame` is the
// archive's global reference when the caller read one, else nullptr; only
// codec 2 uses it. Errors: Malformed "empty sequence stream"; UnsupportedCodec
// ("sequence", byte) for bytes above 4; Malformed "shared-reference sequence
// block but no reference frame in the archive"; SequenceStream (codecs 0, 3)
// or LrOverlap (codecs 1, 2, 4) for a payload that does not decode.
ArchiveResult<DecodedSequences> decode_sequence_stream(std::span<const uint8_t> coded, const ReferenceFrame* frame);

// The number of bases a whole coded sequence stream (codec byte included)
// declares, from its head alone: codec 0 its read lengths, codec 3 its base
// count, codecs 1, 2 and 4 the total of their read layout. Nothing when that
// head does not parse. Decoding is what checks it; callers use it only to
// plan (a stream that decodes yields exactly this many bases).
std::optional<uint64_t> sequence_declared_total(std::span<const uint8_t> coded);
std::optional<uint64_t> nucleotide_cm_declared_total(std::span<const uint8_t> stream);

// Codec 0: one self-contained nucleotide context model stream (header, read
// lengths, exceptions, range-coded body). Every table and the output are
// bounded by the body length before they are allocated.
SeqResult<DecodedSequences> decode_nucleotide_cm(std::span<const uint8_t> stream);

// Codec 3: `payload` is the coded stream without its codec byte: read count,
// read lengths, base count, then a reflzma stream to its end.
SeqResult<DecodedSequences> decode_reflzma_container(std::span<const uint8_t> payload);

// Decodes exactly `n` bytes from a reflzma stream. Input past the last symbol
// is ignored; missing input reads as zeros. Errors: "reflzma: output too large
// to allocate", "reflzma: distance past output", "reflzma: match past end".
// Callers bound `n` by their input before calling.
SeqResult<std::vector<uint8_t>> reflzma_decode(std::span<const uint8_t> input, uint64_t n);

}  // namespace zelk
