// Inspect: an archive's metadata without decoding any payload.
//
// The header gives the format fields; the record, block and stream-size
// totals come from the footer index. Where the plain layout has no readable
// footer, the block frames are walked instead (reading only each frame's head,
// record count and stream length prefixes, checking no CRC) and the walk stops
// quietly at the first frame it cannot read. The reorder layout has no footer:
// its section lengths are summed by skipping the sections in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/container/header.h"
#include "core/container/source.h"

namespace zelk {

struct ArchiveInfo {
    uint16_t format_version = 0;  // (major << 8) | minor
    uint64_t required_features = 0;
    uint8_t seq_order = 0;        // header byte 14 as stored
    uint8_t quality_binning = 0;  // header byte 15 as stored
    uint8_t group_size = 1;       // a stored 0 reads as 1
    Platform platform = Platform::Unknown;  // codes of 5 and more read as Unknown
    bool plus_normalized = false;
    bool reordered = false;
    bool keep_order = true;
    bool regenerated_names = false;
    bool encrypted = false;
    std::vector<std::string> member_labels;  // possibly empty
    uint64_t reads = 0;
    uint64_t blocks = 0;  // row groups, frames walked, or reorder chunks
    uint64_t names_bytes = 0;
    uint64_t sequence_bytes = 0;
    uint64_t quality_bytes = 0;
    // Encrypted plain layout with a readable footer: the sum of the names-slot
    // lengths of the index (the three stream sums then stay 0); else 0.
    uint64_t encrypted_bytes = 0;
    std::optional<uint32_t> whole_file_crc;  // only when the footer was read
};

// Reads the metadata of the archive in `source`, which is taken over and
// closed when the call returns. Reads through an 8 KiB buffer.
// Errors: those of `read_header`; for the reorder layout, those of the first
// section that cannot be read or skipped (Io); for the plain layout only a
// failed absolute seek at the start of a walk step (Io) — a broken footer is
// replaced by the walk, never reported.
ArchiveResult<ArchiveInfo> inspect_archive(ArchiveSource source);

}  // namespace zelk
