// Verify: an archive's integrity without producing output.
//
// Plain layout: the header, the footer (trailer, bounds, CRC, size, entries),
// the footer's authentication tag when the archive is encrypted and a
// passphrase is given, then the whole-file CRC-32C stored in the footer. That
// CRC covers every byte before its own field (header, global reference, block
// frames, end marker, footer entries), so block payloads, their frame CRCs and
// their stream digests are not read one by one. A region above 1 MiB is read
// sequentially in 1 MiB chunks, up to one chunk per pool thread at a time;
// the chunk CRCs are computed in parallel and folded in chunk order with
// `crc32c_combine`, so the result does not depend on the thread count.
//
// Reorder layout (no footer): the archive is decoded completely, as the
// whole-archive decode does, and the records are discarded; that checks every
// section CRC and the output digest. No key is derived on that road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/container/source.h"

namespace zelk {

// Size of the pieces of the whole-file region; a region of at most this many
// bytes is read in one piece, without a pool.
inline constexpr uint64_t CRC_CHUNK_LEN = 0x100000;

// Checks the archive in `source`, which is taken over and closed when the call
// returns. `threads` is the requested pool size (0: one per available
// processor; capped by the pool size rule), used only for a region above
// CRC_CHUNK_LEN and for the reorder-layout decode. `passphrase` (bytes; a str
// passphrase as UTF-8) is used only for the footer tag of an encrypted
// archive and ignored otherwise; without it the tag is not checked.
// Errors, the first failing check wins: those of `read_header`; those of
// `read_footer`; Crypto KeyDerivation / DecryptionFailed (the footer tag);
// Io (a seek or read of the region; a file shorter than the region gives
// "failed to fill whole buffer"); CrcMismatch "archive (whole-file crc)".
// Reorder layout: the first error of the whole-archive decode.
ArchiveResult<Unit> verify_archive(ArchiveSource source, uint64_t threads,
                                   const std::optional<std::string>& passphrase);

// The CRC-32C of the first `len` bytes of `r` from its current position, read
// in CRC_CHUNK_LEN chunks, `batch` chunks at a time, their CRCs computed in
// parallel on the calling thread's task arena and combined in order. Io on a
// read failure. Exposed so that the chunking can be checked on its own.
ArchiveResult<uint32_t> chunked_crc32c(ByteReader& r, uint64_t len, uint32_t batch);

}  // namespace zelk
