// Test-only archive writer: builds the container structures byte by byte
// from the format description (header with extension records, block frames,
// the end-of-blocks marker, framed slices, the footer body with its row-group
// entries, the trailer and the whole-file CRC). It shares no code with the
// readers beyond CRC-32C, so a misread rule shows up as a failed round trip.
//
// Every builder has knobs that produce one kind of damage (wrong magic, wrong
// CRC, a stored length that disagrees with the bytes, ...). Payload contents
// are the caller's: block payload encoders build on `ArchiveWriter::add_block`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& out, uint16_t v);
void put_u32(Bytes& out, uint32_t v);
void put_u64(Bytes& out, uint64_t v);
void append(Bytes& out, const Bytes& more);
uint32_t crc_of(const Bytes& b);
uint32_t crc_of(const uint8_t* p, size_t n);

// ------------------------------------------------------------ header

// One extension record: type | u16 payload length | payload. `stored_len`
// replaces the length field (to declare more or fewer bytes than written).
Bytes ext_record(uint8_t type, const Bytes& payload, std::optional<uint16_t> stored_len = std::nullopt);

// Member-labels record (type 0x01). `count` defaults to labels.size(); each
// label is written as u8 length then its bytes, whatever its length.
Bytes member_labels_record(const std::vector<std::string>& labels, std::optional<uint8_t> count = std::nullopt);

struct EncryptionRecord {
    uint8_t version = 1;
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 16> nonce_base{};
    uint32_t m_cost = 8;
    uint32_t t_cost = 1;
    uint8_t lanes = 1;
    // Payload length actually written: the 42-byte layout cut or zero-padded.
    size_t payload_len = 42;
};
// Encryption record (type 0x81).
Bytes encryption_record(const EncryptionRecord& e);

struct HeaderSpec {
    std::array<uint8_t, 4> magic = {'Z', 'E', 'L', 'K'};
    uint8_t major = 1;
    uint8_t minor = 0;
    uint64_t required_features = 0;
    uint8_t seq_order = 0;
    uint8_t quality_binning = 0;
    uint8_t flags = 0;
    uint8_t group_size = 1;
    uint8_t platform = 0;
    Bytes extensions;                       // concatenated records (the region)
    std::optional<uint16_t> stored_ext_len; // ext_len field differing from the region written
    std::optional<uint32_t> stored_crc;     // header CRC field (default: the right CRC)
    bool flip_crc = false;                  // store the right CRC with its low bit flipped
};
// Fixed 21 bytes, region, CRC over both.
Bytes build_header(const HeaderSpec& h);
// The stored header length of a well-formed header: 25 + region length.
inline uint64_t header_len_of(const HeaderSpec& h) { return 25 + h.extensions.size(); }

// ------------------------------------------------------------ frames

struct FrameSpec {
    std::array<uint8_t, 4> magic = {'Z', 'E', 'L', 'B'};
    std::optional<uint64_t> stored_len;  // length field differing from the payload written
    std::optional<uint32_t> stored_crc;  // CRC field (default: the payload's CRC)
};
// "ZELB" | u64 L | u32 CRC | payload.
Bytes block_frame(const Bytes& payload, const FrameSpec& spec = {});
// "ZELB" | u64 0.
Bytes block_end_marker();

struct SliceSpec {
    std::optional<uint32_t> stored_len;
    std::optional<uint32_t> stored_crc;
};
// u32 L | u32 CRC | payload.
Bytes framed_slice(const Bytes& payload, const SliceSpec& spec = {});

// ------------------------------------------------------------ footer

struct StreamSlot {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
};
struct FooterEntry {
    uint64_t block_offset = 0;
    uint32_t read_count = 0;
    std::array<StreamSlot, 3> streams{};  // names, sequence, quality
};
// Bytes of the body up to and including whole_file_crc: u32 n, entries,
// u64 total_reads, u32 whole_file_crc (60n + 16 bytes). `stored_n` replaces n.
Bytes footer_prefix(const std::vector<FooterEntry>& entries, uint64_t total_reads, uint32_t whole_file_crc,
                    std::optional<uint32_t> stored_n = std::nullopt);
// Closes a body: optional tag, then the CRC of everything before it.
Bytes close_footer(Bytes prefix, const std::optional<std::array<uint8_t, 16>>& tag, bool flip_crc = false);
// u64 footer_offset | magic.
Bytes trailer(uint64_t footer_offset, std::array<uint8_t, 4> magic = {'Z', 'E', 'L', 'F'});

// ------------------------------------------------------------ whole archive

struct FinishSpec {
    bool end_marker = true;                       // write the end-of-blocks marker
    std::optional<uint32_t> stored_n;             // row-group count field of the footer
    std::optional<uint64_t> total_reads;          // default: the sum of the read counts
    std::optional<uint32_t> whole_file_crc;       // default: the right whole-file CRC
    bool flip_footer_crc = false;
    // When set, the footer carries a tag computed from the 60n + 16 prefix bytes.
    std::function<std::array<uint8_t, 16>(const Bytes& prefix)> tag;
    std::optional<uint64_t> footer_offset;        // trailer's footer_offset field
    std::array<uint8_t, 4> trailer_magic = {'Z', 'E', 'L', 'F'};
};

// Assembles a plain-layout archive: header, optional raw structures (e.g. a
// global reference slice), block frames with their footer entries, the marker,
// footer body and trailer.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const HeaderSpec& h = {});

    // Raw bytes at the current end (a framed slice, garbage, ...).
    void append_raw(const Bytes& b);

    // Appends a block frame around `payload` and records its footer entry.
    // `spans` are (offset, length) of the names, sequence and quality streams
    // relative to the payload's first byte; their CRCs are computed from the
    // payload. Returns the block's index.
    size_t add_block(const Bytes& payload, uint32_t read_count,
                     const std::array<std::pair<uint32_t, uint32_t>, 3>& spans = {}, const FrameSpec& frame = {});

    // Entries recorded so far, editable before `finish` (to damage the index).
    std::vector<FooterEntry>& entries() { return entries_; }
    uint64_t size() const { return out_.size(); }
    const Bytes& bytes() const { return out_; }

    // Writes the marker, footer body and trailer and returns the archive.
    Bytes finish(const FinishSpec& spec = {});
    // Offset of the footer body in the last `finish` result.
    uint64_t footer_offset() const { return footer_offset_; }

private:
    Bytes out_;
    std::vector<FooterEntry> entries_;
    uint64_t footer_offset_ = 0;
};

}  // namespace zelk::test
