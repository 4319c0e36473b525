// The footer of a plain-layout archive: the row-group index, then a 12-byte
// trailer "u64 footer_offset | ZELF" that closes the file.
//
// Footer body (B bytes from footer_offset to the trailer):
//   u32 n | n x 60-byte entries | u64 total_reads | u32 whole_file_crc
//   | [16-byte tag, encrypted archives only] | u32 CRC-32C of body[0, B - 4)
// Entry: u64 block_offset | u32 read_count | 3 x (u64 offset, u32 length, u32 crc)
//        for the names, sequence and quality streams.
//
// Every offset is checked against the header and the footer, so an index that
// passes the parse only names bytes inside the block region.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bytes/error.h"
#include "core/container/source.h"

namespace zelk {

inline constexpr size_t TRAILER_LEN = 12;
inline constexpr std::array<uint8_t, 4> TRAILER_MAGIC = {'Z', 'E', 'L', 'F'};
// Header (21) + header CRC (4) + trailer (12).
inline constexpr uint64_t MIN_ARCHIVE_LEN = 37;
inline constexpr size_t FOOTER_ENTRY_LEN = 60;
inline constexpr size_t MIN_FOOTER_BODY_LEN = 20;
inline constexpr size_t FOOTER_TAG_LEN = 16;

// The three coded streams of a row group, in stored order.
enum class StreamKind : uint8_t { Names = 0, Sequence = 1, Quality = 2 };
// "Names", "Sequence", "Quality".
const char* stream_kind_name(StreamKind k);

struct StreamLoc {
    uint64_t offset = 0;  // absolute file offset
    uint32_t length = 0;
    uint32_t crc = 0;     // CRC-32C of the `length` stored bytes
};

struct FooterGroup {
    uint64_t block_offset = 0;
    uint32_t read_count = 0;
};

struct Footer {
    std::vector<FooterGroup> groups;                  // footer order
    std::vector<std::array<StreamLoc, 3>> streams;    // per group: names, sequence, quality
    uint64_t total_reads = 0;
    uint32_t whole_file_crc = 0;
    uint64_t whole_file_crc_offset = 0;  // absolute offset of the whole_file_crc field
    bool has_tag = false;
    std::array<uint8_t, 16> tag{};       // zero when absent
};

struct RowGroup {
    std::array<StreamLoc, 3> streams;  // indexed by StreamKind
    uint64_t block_offset = 0;
    uint32_t read_count = 0;
};

struct Index {
    std::vector<RowGroup> groups;  // the group number is the position here
    uint64_t total_reads = 0;
    uint32_t whole_file_crc = 0;
};

// Reads the trailer at the end of the source, checks it, reads the body (one
// read of exactly B bytes into one fallibly reserved buffer) and parses it.
// Works on the buffered or the plain source; leaves the position unspecified.
// Errors: Io, Truncated (length < 37), Malformed "missing footer trailer
// magic", "footer offset out of range", "footer too large to allocate", and
// the errors of `parse_footer`.
ArchiveResult<Footer> read_footer(SeekableReader& src, bool has_tag);

// Checks and parses a body already in memory (borrowed). `footer_offset` is
// the body's absolute file offset. Errors: Malformed "footer body too short",
// CrcMismatch "footer", Malformed "footer size does not match its row-group
// count", "footer row-group offset out of range", "footer stream offset
// overflow", "footer stream location out of range".
ArchiveResult<Footer> parse_footer(const uint8_t* body, size_t len, uint64_t footer_offset, bool has_tag);

// Pairs each group with its three stream locations. Cannot fail.
Index build_index(const Footer& f);

// The half-open byte range [offset, offset + length) of one stream for each
// requested group number, in the order given (repeats allowed). A number at
// or above the group count: Malformed "row-group index out of range", no ranges.
ArchiveResult<std::vector<std::pair<uint64_t, uint64_t>>> stream_ranges(const std::vector<RowGroup>& groups,
                                                                       const std::vector<uint64_t>& numbers,
                                                                       StreamKind kind);

// CRC-32C of fetched coded bytes (borrowed) against the stored crc.
// Errors: Malformed "row-group index out of range", CrcMismatch
// "row group {n} {Kind} stream".
ArchiveResult<Unit> check_stream_crc(const std::vector<RowGroup>& groups, uint64_t group, StreamKind kind,
                                     const uint8_t* data, size_t len);

// The body without tag and CRC: exactly 60n + 16 bytes, equal to the first
// 60n + 16 bytes of the stored body (the associated data of the footer tag).
std::vector<uint8_t> serialize_footer(const Footer& f);

}  // namespace zelk
