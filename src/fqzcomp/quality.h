// The quality stream codec: header, read lengths and the decoders of the
// context model (modes 0, 1), the binary mixing model (modes 3, 4) and the
// chunked parallel mixing decode (modes 5, 6).
//
// Buffer contract of every function here: input bytes are borrowed for the
// call only and never retained; results own their memory. Every read of the
// coded bytes is bounds-checked; nothing is reserved from a declared length
// before that length is bounded (read counts at READ_LENGTH_REPEAT_MAX /
// READ_LENGTH_INITIAL_CAP, the total at QUALITY_TOTAL_MAX). Failures are
// `QualityError` values (bytes/error.h); no exception escapes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bytes/byte_cursor.h"
#include "bytes/error.h"
#include "bytes/result.h"

namespace zelk {

inline constexpr uint8_t QUALITY_STREAM_VERSION = 2;
inline constexpr uint32_t QUALITY_ALPHABET_MAX = 94;
inline constexpr uint64_t CHUNK_SEGMENTS_MAX = 4096;
inline constexpr uint64_t CHUNK_SEGMENTS_MIN = 2;
inline constexpr uint64_t READ_LENGTH_REPEAT_MAX = 0x10000000;
inline constexpr uint64_t READ_LENGTH_INITIAL_CAP = 0x100000;
inline constexpr uint64_t QUALITY_TOTAL_MAX = 0x400000000ull;  // 2^34

// How the writer binned the qualities (header byte 1). The decoder only
// validates it; the estimate takes it as an option.
enum class QualityBinning : uint8_t { Lossless = 0, Bin8 = 1, Bin4 = 2, Bin2 = 3, Ont = 4, Hifi = 5 };

// The binning of a header tag; nothing for a tag above 5.
std::optional<QualityBinning> quality_binning_from_tag(uint8_t tag);
// "lossless", "bin8", "bin4", "bin2", "ont", "hifi".
const char* quality_binning_name(QualityBinning b);
// The option spelling: the names above, and "none" for Lossless.
std::optional<QualityBinning> parse_quality_binning(std::string_view name);

enum class QualityContextMode : uint8_t {
    ContextModel = 0,
    ContextModelSeq = 1,
    Mix = 3,
    MixQuantized = 4,
    ChunkedMix = 5,
    ChunkedMixQuantized = 6,
};

// Bit sets over the mode number.
inline constexpr uint32_t QUALITY_SUPPORTED_MODES = 0x7B;
inline constexpr uint32_t QUALITY_SEQUENCE_MODES = 0x7A;

constexpr bool quality_mode_supported(uint8_t mode) { return mode < 32 && ((QUALITY_SUPPORTED_MODES >> mode) & 1); }
constexpr bool quality_mode_needs_sequence(uint8_t mode) { return mode < 32 && ((QUALITY_SEQUENCE_MODES >> mode) & 1); }

// Whether a coded quality stream is coded against the row group's bases and
// so can only be decoded after the sequence stream: at least 3 bytes,
// version byte 2, context mode byte not 0. Validates nothing else.
bool quality_needs_sequence(std::span<const uint8_t> coded);

enum class QualityChunkVariant : uint8_t { Adaptive = 1, Frozen = 2 };

// Reduce previous quality values (quality byte - alphabet[0], mod 256) to the
// context bits of the mixing model.
struct QualityQuantizers {
    std::array<uint8_t, 256> t0{};
    std::array<uint8_t, 256> t1{};
    std::array<uint8_t, 256> t2{};
};

// t0[v] = v, t1[v] = v >> 3, t2[v] = v >> 4 (modes 3 and 5).
QualityQuantizers identity_quantizers();
// From the header's (b0, b1) pairs, one per alphabet symbol (modes 4 and 6).
// `pairs` holds 2 * alphabet.size() bytes; `alphabet` is non-empty.
QualityQuantizers parse_quantizers(std::span<const uint8_t> pairs, std::span<const uint8_t> alphabet);

struct ChunkTable {
    std::vector<uint64_t> segment_lengths;  // byte length of each payload segment, segment 0 first
    uint64_t segment_count = 0;             // 2..4096
    uint64_t warmup_length = 0;             // quality bytes covered by segment 0
    uint8_t variant = 0;                    // QualityChunkVariant
};

// Reads the chunk table at the cursor and advances it past it.
Result<ChunkTable, QualityError> parse_chunk_table(ByteCursor& c);
// Reads the read lengths (count, form flag, lengths) and advances the cursor.
Result<std::vector<uint32_t>, QualityError> parse_read_lengths(ByteCursor& c);

struct DecodedQualities {
    std::vector<uint32_t> lengths;  // one per read, in read order
    std::vector<uint8_t> qualities;  // all reads' quality bytes concatenated (sum of lengths)
};

// What a quality stream's header declares, read without decoding the
// payload and without building the length list: the number of reads and the
// sum of their lengths. Callers that already know the reads (a block's
// decoded sequence, a reorder layout's read count) refuse a stream that
// declares more than they hold before spending its decode. Nothing for a
// stream whose header decode_qualities would refuse (decoding it reports
// why, just as soon).
struct QualityDeclared {
    uint64_t read_count = 0;
    uint64_t total = 0;
};
std::optional<QualityDeclared> quality_declared(std::span<const uint8_t> coded);

// Decodes one quality stream. `sequence` is the row group's decoded bases
// concatenated in read order, or empty; the modes coded against the sequence
// need it exactly as long as the qualities. Modes 5 and 6 run their chunks on
// the calling thread's oneTBB arena (the process-wide one unless the caller
// entered its own). Trailing bytes after the coded symbols are ignored.
Result<DecodedQualities, QualityError> decode_qualities(std::span<const uint8_t> coded,
                                                        std::span<const uint8_t> sequence);

// The large model tables of modes 0-6 come from a process-wide pool of
// zeroed regions that decodes give back instead of unmapping (faulting fresh
// tables in for every stream costs more than decoding it). A region given
// back stays idle for a second, for the next stream of a running decode or
// the next call of a caller that reads one row group at a time, and is
// unmapped by a short-lived thread of the pool once it has gone unused that
// long; with nothing idle, no thread runs. A forked child keeps only the
// tables of the forking thread's own decodes.
//
// Registers, once, the handlers that take the pool's lock around a fork (a
// child then finds it free, without its parent's regions). The pool registers
// them itself when first used; fork handlers that must run before them (at a
// fork, the last registered run first) are registered after calling this.
void register_quality_table_fork_handlers();

}  // namespace zelk
