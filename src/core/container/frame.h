// Block frames and framed slices: the length-prefixed, checksummed containers
// that follow the header.
//
// Block frame:  "ZELB" | u64 L | u32 CRC-32C | L payload bytes   (1 <= L <= 2 GiB)
//               "ZELB" | u64 0 is the end-of-blocks marker (no CRC, no payload)
// Framed slice: u32 L | u32 CRC-32C | L payload bytes             (L <= 2 GiB)
//
// Declared lengths bound a read but reserve nothing: payload buffers grow with
// the bytes that really arrive, so a damaged length costs no memory.
// The two forms map I/O outcomes differently: inside a block frame every
// failure after the magic is `Truncated`; inside a framed slice I/O errors are
// `Io` and only a short payload is `Truncated`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "core/container/source.h"

namespace zelk {

inline constexpr std::array<uint8_t, 4> BLOCK_MAGIC = {'Z', 'E', 'L', 'B'};
inline constexpr size_t BLOCK_FRAME_HEADER_LEN = 16;  // magic, length, CRC
inline constexpr size_t FRAMED_SLICE_HEADER_LEN = 8;  // length, CRC
// Largest payload of a block frame or framed slice (inclusive).
inline constexpr uint64_t MAX_FRAME_LEN = 0x80000000ull;
inline constexpr std::array<uint8_t, 12> BLOCK_END_MARKER = {'Z', 'E', 'L', 'B', 0, 0, 0, 0, 0, 0, 0, 0};

// Reads one block frame at the reader's position and leaves the reader just
// after it. `block_index` is the 0-based position among the block frames (it
// names the block in errors). Returns the payload (owned), or std::nullopt
// for the end of the blocks: the marker, or the input ending before the
// 4-byte magic is complete. Errors: Io (failure before the magic),
// CrcMismatch "block {i} (bad sync marker)", Truncated (anything cut short
// or failing after the magic), Malformed "block payload length exceeds the
// maximum", CrcMismatch "block {i}".
ArchiveResult<std::optional<std::vector<uint8_t>>> read_block_frame(ByteReader& r, uint64_t block_index);

// Reads one framed slice and returns its payload (owned). `label` is copied
// into the CrcMismatch error. Errors: Io (length, CRC or payload read failing,
// the end of input within the 8 header bytes included), Malformed "framed
// slice length exceeds the maximum", Truncated (payload cut short),
// CrcMismatch {label}.
ArchiveResult<std::vector<uint8_t>> read_framed_slice(ByteReader& r, std::string_view label);

// Skips one framed slice without checking its bound or CRC and returns its
// declared payload length. The end of input within the CRC or payload ends
// the skip quietly; the length read failing is Io, as is any read error.
ArchiveResult<uint32_t> skip_framed_slice(ByteReader& r);

}  // namespace zelk
