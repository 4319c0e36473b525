// core/access: reading parts of an archive without decoding it whole.
// Random access to single coded streams of chosen row groups through the
// footer index (random_access.h), inspect (metadata only, inspect.h) and
// verify (integrity without output, verify.h). Uses core/container and
// core/block; verify of the reorder layout runs core/pipeline.
//
// Random access to a plain-layout archive: open its footer index, then fetch
// and decode single coded streams (or one whole block) of chosen row groups
// without touching the rest of the file.
//
// Every call reads the header and footer afresh from the source it is given
// and keeps nothing afterwards. The reorder layout has no index and is
// refused; so is an encrypted archive, whose streams are sealed inside whole
// encrypted blocks. Sources are read directly, without a read buffer: each
// fetched stream is one exact read into one buffer of its indexed length,
// which the footer checks have bounded by the file length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/records.h"
#include "core/container/footer.h"
#include "core/container/source.h"

namespace zelk {

// Reads and checks the header exactly as `read_header` does (same errors, same
// order), then refuses the reorder layout (Malformed "reorder layout has no
// row-group index; random access is unsupported", also when the archive is
// encrypted) and encrypted archives (EncryptedRandomAccess), then reads the
// footer as `read_footer` does without a tag and builds the index. The source
// is borrowed; its position afterwards is unspecified.
ArchiveResult<Index> read_index(ArchiveSource& source);

// One stream of the given row groups as one byte string per record: the
// records of the first listed group in order, then the next group's, and so
// on. `groups` absent means every group in index order; a given list is used
// as it is (order and repeats kept; empty gives an empty column). The source
// is taken over and closed when the call returns, on every path.
// Errors, first one wins: those of `read_index`; Malformed "row-group index
// out of range" (before any stream is read); Io for a seek or read of a
// stream; CrcMismatch "row group {g} {Kind} stream"; NameStream; the sequence
// decoder's error (a stream coded against the archive's shared reference
// fails with its Malformed text, since no reference is read here);
// QualityStream. A quality stream coded against the bases fetches, checks and
// decodes the same group's sequence stream first, so a damaged sequence
// stream fails a quality request with the Sequence stream's CRC text.
ArchiveResult<std::vector<std::string>> read_column(ArchiveSource source, StreamKind kind,
                                                    const std::optional<std::vector<uint64_t>>& groups);

// One whole row group decoded into records (all three streams, no global
// reference), read from the block frame at its indexed offset. The source is
// taken over and closed when the call returns.
// Errors, first one wins: those of `read_index`; Malformed "row-group index
// out of range"; Io (a seek, or the archive ending inside the 16-byte frame
// head or the payload: "failed to fill whole buffer"); CrcMismatch "block {g}
// (bad sync marker)"; Malformed "block payload length exceeds the maximum";
// CrcMismatch "block {g}"; the block decode's errors and the record walk's
// Malformed texts. `{g}` is the row-group number.
ArchiveResult<std::vector<FastqRecord>> read_block(ArchiveSource source, uint64_t group);

}  // namespace zelk
