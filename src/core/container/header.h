// core/container: the archive's container format, what every road reads
// first. The header and its extension records, block frames and framed
// slices, the footer with its row-group index and trailer, the byte sources
// all of them are read through, CRC-32C, and the passphrase key and
// authenticated decryption of encrypted archives. Uses bytes/, libsodium and
// libargon2; knows nothing of what a payload holds.
//
// The archive header: 21 fixed bytes, an extension region of typed records
// and a CRC-32C over both.
//
//   0  "ZELK"   4  major   5  minor   6  required_features u64
//   14 seq_order   15 quality_binning   16 flags   17 group_size
//   18 platform    19 ext_len u16      21 extension region (ext_len bytes)
//   21 + ext_len: CRC-32C of bytes [0, 21 + ext_len)
//
// The checks run in a fixed order (magic, version, features, then the CRC,
// then flags and records) so that a newer archive is named as such even when
// this build cannot validate the rest of its header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes/error.h"
#include "core/container/source.h"

namespace zelk {

inline constexpr std::array<uint8_t, 4> ARCHIVE_MAGIC = {'Z', 'E', 'L', 'K'};
inline constexpr size_t HEADER_LEN = 21;
// The header CRC that closes the header.
inline constexpr size_t HEADER_CRC_LEN = 4;
// The smallest header (no extension records), and so the smallest offset of
// anything that follows it.
inline constexpr uint64_t MIN_FOOTER_OFFSET = 25;

// Flags (header byte 16).
inline constexpr uint8_t FLAG_PLUS_NORMALIZED = 0x01;
inline constexpr uint8_t FLAG_REORDERED = 0x02;
inline constexpr uint8_t FLAG_KEEP_ORDER = 0x04;
inline constexpr uint8_t FLAG_REORDER_LAYOUT = 0x08;
inline constexpr uint8_t FLAG_REGENERATED_NAMES = 0x10;
inline constexpr uint8_t FLAG_GLOBAL_REFERENCE = 0x20;
inline constexpr uint8_t UNKNOWN_HEADER_FLAGS = 0xC0;

// Required features (header bytes 6..13). Bit 0 is known and has no effect.
inline constexpr uint64_t FEATURE_BIT0 = 0x1;
inline constexpr uint64_t FEATURE_ENCRYPTION = 0x2;
inline constexpr uint64_t KNOWN_FEATURES = FEATURE_BIT0 | FEATURE_ENCRYPTION;

enum class ExtensionType : uint8_t { MemberLabels = 0x01, Encryption = 0x81 };
// Records with this bit set must be understood; others may be skipped.
inline constexpr uint8_t EXTENSION_CRITICAL_BIT = 0x80;
inline constexpr size_t ENCRYPTION_RECORD_LEN = 42;
inline constexpr size_t MAX_MEMBER_LABEL_LEN = 15;

enum class Platform : uint8_t { Unknown = 0, Illumina = 1, Nanopore = 2, PacBio = 3, MgiBgi = 4 };
// The platform a stored code stands for; codes of 5 and more are Unknown.
Platform platform_from_code(uint8_t code);
// "Unknown", "Illumina", "Nanopore", "PacBio", "MgiBgi".
const char* platform_debug_name(Platform p);
// "unknown", "Illumina", "Oxford Nanopore", "PacBio", "MGI/BGI".
const char* platform_display_name(Platform p);
// "unknown", "illumina", "nanopore", "pacbio", "mgi".
const char* platform_lower_name(Platform p);

struct EncryptionParams {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 16> nonce_base{};
    uint32_t m_cost = 0;  // Argon2 memory in KiB
    uint32_t t_cost = 0;  // Argon2 passes
    uint8_t lanes = 0;
};

struct HeaderExtensions {
    std::vector<std::string> member_labels;  // empty unless a valid labels record matched group_size
    bool encrypted = false;                  // an encryption record was seen
    EncryptionParams encryption;             // meaningful only when `encrypted`
};

// The parsed header: a plain value, nothing in it refers to the input.
struct ArchiveHeader {
    HeaderExtensions extensions;
    uint64_t required_features = 0;
    uint64_t header_len = 0;  // ext_len + 25: where the next structure starts
    uint8_t major = 1;
    uint8_t minor = 0;
    uint8_t seq_order = 0;
    uint8_t quality_binning = 0;
    uint8_t flags = 0;
    uint8_t group_size = 1;  // a stored 0 reads as 1
    uint8_t platform = 0;    // raw code

    bool encrypted() const { return extensions.encrypted; }
    bool has_flag(uint8_t flag) const { return (flags & flag) != 0; }
    bool reorder_layout() const { return has_flag(FLAG_REORDER_LAYOUT); }
    bool has_global_reference() const { return has_flag(FLAG_GLOBAL_REFERENCE); }
    // Reported order flag: input order is kept unless reads were reordered
    // without a stored permutation.
    bool keep_order() const { return !has_flag(FLAG_REORDERED) || has_flag(FLAG_KEEP_ORDER); }
};

// Reads exactly the header from the reader's current position and leaves the
// reader at `header_len`. Any reader works alike (stream, file, bytes).
// Errors: Truncated (input ends within the fixed 21 bytes), Io, BadMagic,
// UnsupportedVersion, UnsupportedFeatures, CrcMismatch "header",
// UnsupportedHeaderFlags, the errors of `parse_header_extensions`, Malformed
// "encryption feature bit and header extension disagree". On failure the
// reader is left wherever the failed read stopped.
ArchiveResult<ArchiveHeader> read_header(ByteReader& r);

// Parses a whole extension region (borrowed; nothing refers to it afterwards).
// `group_size` is the header's value after 0 is read as 1. Member-label
// problems are never errors: the labels are then empty.
ArchiveResult<HeaderExtensions> parse_header_extensions(const uint8_t* region, size_t len, uint8_t group_size);

}  // namespace zelk
