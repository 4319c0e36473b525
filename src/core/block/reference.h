// The plain layout's global reference: a list of contigs that sequence
// streams of codec 2 align their reads against, stored once as a framed
// slice right after the header when header flag 0x20 is set.
//
// Slice payload (after decryption in an encrypted archive): the "LRR"
// container: "LRR", version 1, varint contig count n, a rANS sub-stream of
// at least n varint lengths (extra ones ignored), a rANS sub-stream of all
// bases concatenated. Contigs are cut end to end and must use up the bases
// exactly; bytes after the bases sub-stream are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bytes/error.h"
#include "core/container/crypto.h"
#include "core/container/source.h"
#include "seq/sequence.h"

namespace zelk {

inline constexpr const char* GLOBAL_REFERENCE_LABEL = "plain-layout global reference";

// Reads the global reference at the reader's position (the header length)
// when `flags` has 0x20, decrypting it with `ctx` when given; with the flag
// clear it reads nothing and returns none. Errors: those of
// `read_framed_slice` (CrcMismatch "plain-layout global reference", ...),
// Crypto DecryptionFailed, LrOverlap for any container failure.
ArchiveResult<std::optional<ReferenceFrame>> read_global_reference(ByteReader& r, uint8_t flags,
                                                                   const EncryptionContext* ctx);

// Parses a decrypted "LRR" container into contigs (LrOverlap on failure).
ArchiveResult<ReferenceFrame> parse_reference_container(std::span<const uint8_t> data);

}  // namespace zelk
