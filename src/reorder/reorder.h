// The reorder layout's codecs: the reference stream (whole nucleotide
// context-model stream, blocked streams, or refpack) and the read blocks
// (clustered version 2, rescue version 3, global version 4).
//
// Buffer contract of every function here: input bytes are borrowed for the
// call only and never retained; results own their memory. Every size read
// from a stream is bounded before memory is used. Failures are
// `ReorderError` values (bytes/error.h), carried by the archive error kind
// `ClusteredStream`; the one exception is the reference stream's unknown
// method, a plain `Malformed` archive error. No exception escapes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "seq/sequence.h"

namespace zelk {

template <typename T>
using ReorderResult = Result<T, ReorderError>;

// ---- Reference stream ------------------------------------------------------

enum class RefMethod : uint8_t { Nucleotide = 0, Blocked = 1, Refpack = 4 };

// All contigs' bases concatenated; contig i is bases[offsets[i], offsets[i+1]).
// offsets has one entry more than there are contigs and starts at 0.
struct ReferenceContigs {
    std::vector<uint8_t> bases;
    std::vector<uint64_t> offsets{0};

    uint64_t contig_count() const { return offsets.size() - 1; }
};

// Decodes a whole reference stream (method byte first). Errors: Malformed
// "reorder reference: bad method tag" (empty stream or unknown method);
// ClusteredStream with a ReorderError for everything else. Method 1 decodes
// its blocks on the calling thread's oneTBB arena (the process-wide one when
// the caller is outside any arena).
ArchiveResult<ReferenceContigs> decode_reference_stream(std::span<const uint8_t> stream);

// One block of a blocked reference: its declared contig count and its
// nucleotide context-model stream (borrowed).
struct ReferenceBlock {
    uint64_t contig_count = 0;
    std::span<const uint8_t> stream;
};

// Decodes the blocks in parallel; results in block order. Each block's
// decoded read count must equal its contig count ("blocked reference contig
// count mismatch"). When several blocks fail, the first failure recorded is
// returned and blocks not yet started are skipped.
ReorderResult<std::vector<DecodedSequences>> decode_reference_blocks(std::span<const ReferenceBlock> blocks);

// Takes over `bases`; "reference length disagreement" when the lengths do not
// sum to bases.size().
ReorderResult<ReferenceContigs> contig_offsets(std::span<const uint32_t> lengths, std::vector<uint8_t> bases);

// One refpack exception: the byte that replaces the base at `position`.
struct RefpackException {
    uint64_t position = 0;
    uint8_t byte = 0;
};

// The `total` bases of 2-bit packed bytes (first base in the two lowest
// bits, "ACGT"), then the exceptions applied in list order.
ReorderResult<std::vector<uint8_t>> refpack_unpack(std::span<const uint8_t> packed, uint64_t total,
                                                   std::span<const RefpackException> exceptions);

// Bases of contig `id`; id must be below contig_count() (a caller's bug
// otherwise, not a data error).
inline std::span<const uint8_t> contig_slice(const ReferenceContigs& ref, uint64_t id) {
    const uint64_t a = ref.offsets[id];
    const uint64_t b = ref.offsets[id + 1];
    return {ref.bases.data() + a, static_cast<size_t>(b - a)};
}

// ---- Read blocks -----------------------------------------------------------

enum class ReorderVersion : uint8_t { Clustered = 2, Rescue = 3, Global = 4 };
enum class ReorderOp : uint8_t { Match = 0, Aligned = 1, Novel = 2 };

inline constexpr uint64_t REORDER_MAX_READS = 0x4000000;       // reads per block
inline constexpr uint64_t REORDER_MAX_OUTPUT = 0x10000000;     // bytes per block
inline constexpr uint64_t REORDER_MAX_READ_LEN = 0x1000000;    // bytes per aligned read
inline constexpr uint64_t REORDER_MAX_SUBST_BYTES = 0x10000000;
inline constexpr uint64_t REORDER_READ_RESERVE_CAP = 4194304;

// Decodes one read block into its reads in stored order. `reference` is the
// archive's reorder reference or nullptr; version 4 requires it, versions 2
// and 3 ignore it. Pure and thread-safe: many blocks may share one reference.
ReorderResult<std::vector<std::string>> decode_reorder_reads(std::span<const uint8_t> block,
                                                             const ReferenceContigs* reference);

// The next length-prefixed section at `pos` (varint length, then the bytes),
// borrowed from `block`; advances `pos` past it. Errors: "varint too long",
// "truncated".
ReorderResult<std::span<const uint8_t>> read_prefixed_slice(std::span<const uint8_t> block, uint64_t& pos);

// L zero bytes. Errors: "read length implausibly large" (L > 16,777,216),
// "read length too large to allocate".
ReorderResult<std::string> new_read_buffer(uint64_t len);

// One template position of a consensus profile: base counts (A, C, G, T)
// and the consensus byte.
struct ProfileEntry {
    uint32_t counts[4] = {0, 0, 0, 0};
    uint8_t consensus = 0;
};

// Counts one base (A/C/G/T in either case; other bytes change nothing) and
// moves the consensus to the most counted base, ties to the lower of A<C<G<T.
void profile_add(ProfileEntry& entry, uint8_t base);

// One entry per byte: the byte as consensus, then counted with profile_add.
std::vector<ProfileEntry> profile_from_sequence(std::span<const uint8_t> bytes);

}  // namespace zelk
