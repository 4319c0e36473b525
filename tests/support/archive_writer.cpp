// Test-only archive writer: the container layout written out field by field.
#include "support/archive_writer.h"

#include <algorithm>

#include "core/container/crc.h"

namespace zelk::test {

// Little-endian, low byte first: put_u32(0x01020304) appends 04 03 02 01.
void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Both overloads run CRC-32C over exactly the given bytes.
uint32_t crc_of(const uint8_t* p, size_t n) { return zelk::crc32c(p, n); }
uint32_t crc_of(const Bytes& b) { return zelk::crc32c(b.data(), b.size()); }

Bytes ext_record(uint8_t type, const Bytes& payload, std::optional<uint16_t> stored_len) {
    Bytes r{type};
    // stored_len replaces only the length field; the payload is written in full whatever the field
    // declares.
    put_u16(r, stored_len.value_or(static_cast<uint16_t>(payload.size())));
    append(r, payload);
    return r;
}

Bytes member_labels_record(const std::vector<std::string>& labels, std::optional<uint8_t> count) {
    Bytes p{count.value_or(static_cast<uint8_t>(labels.size()))};
    for (const auto& l : labels) {
        p.push_back(static_cast<uint8_t>(l.size()));
        p.insert(p.end(), l.begin(), l.end());
    }
    return ext_record(0x01, p);
}

Bytes encryption_record(const EncryptionRecord& e) {
    // The fields take 1+16+16+4+4+1 = 42 bytes; payload_len then cuts or zero-pads, so 40 drops
    // the lane byte and the last t_cost byte.
    Bytes p{e.version};
    p.insert(p.end(), e.salt.begin(), e.salt.end());
    p.insert(p.end(), e.nonce_base.begin(), e.nonce_base.end());
    put_u32(p, e.m_cost);
    put_u32(p, e.t_cost);
    p.push_back(e.lanes);
    p.resize(e.payload_len, 0);
    return ext_record(0x81, p);
}

Bytes build_header(const HeaderSpec& h) {
    // Magic, major, minor, u64 features, five single bytes and the u16 region length make the
    // fixed 21 bytes; the CRC covers them and the region.
    Bytes b(h.magic.begin(), h.magic.end());
    b.push_back(h.major);
    b.push_back(h.minor);
    put_u64(b, h.required_features);
    b.push_back(h.seq_order);
    b.push_back(h.quality_binning);
    b.push_back(h.flags);
    b.push_back(h.group_size);
    b.push_back(h.platform);
    put_u16(b, h.stored_ext_len.value_or(static_cast<uint16_t>(h.extensions.size())));
    append(b, h.extensions);
    uint32_t crc = h.stored_crc.value_or(crc_of(b));
    // The flip applies after stored_crc, so a stored value can be flipped too.
    if (h.flip_crc) crc ^= 1;
    put_u32(b, crc);
    return b;
}

Bytes block_frame(const Bytes& payload, const FrameSpec& spec) {
    Bytes b(spec.magic.begin(), spec.magic.end());
    // The CRC covers the payload only, and stored_len changes the field without changing the bytes
    // written.
    put_u64(b, spec.stored_len.value_or(payload.size()));
    put_u32(b, spec.stored_crc.value_or(crc_of(payload)));
    append(b, payload);
    return b;
}

Bytes block_end_marker() {
    // A frame header with length 0: 12 bytes, no CRC.
    Bytes b{'Z', 'E', 'L', 'B'};
    put_u64(b, 0);
    return b;
}

Bytes framed_slice(const Bytes& payload, const SliceSpec& spec) {
    Bytes b;
    // Eight bytes of overhead: u32 length, then the u32 CRC of the payload alone.
    put_u32(b, spec.stored_len.value_or(static_cast<uint32_t>(payload.size())));
    put_u32(b, spec.stored_crc.value_or(crc_of(payload)));
    append(b, payload);
    return b;
}

Bytes footer_prefix(const std::vector<FooterEntry>& entries, uint64_t total_reads, uint32_t whole_file_crc,
                    std::optional<uint32_t> stored_n) {
    Bytes b;
    // Each entry is 8+4+3*16 = 60 bytes and the tail adds 16, so two blocks give a 136-byte
    // prefix; stored_n changes only the count field.
    put_u32(b, stored_n.value_or(static_cast<uint32_t>(entries.size())));
    for (const auto& e : entries) {
        put_u64(b, e.block_offset);
        put_u32(b, e.read_count);
        for (const auto& s : e.streams) {
            put_u64(b, s.offset);
            put_u32(b, s.length);
            put_u32(b, s.crc);
        }
    }
    put_u64(b, total_reads);
    put_u32(b, whole_file_crc);
    return b;
}

Bytes close_footer(Bytes prefix, const std::optional<std::array<uint8_t, 16>>& tag, bool flip_crc) {
    // The closing CRC covers the prefix and, when present, the 16-byte tag.
    if (tag) prefix.insert(prefix.end(), tag->begin(), tag->end());
    uint32_t crc = crc_of(prefix);
    if (flip_crc) crc ^= 1;
    put_u32(prefix, crc);
    return prefix;
}

Bytes trailer(uint64_t footer_offset, std::array<uint8_t, 4> magic) {
    Bytes b;
    put_u64(b, footer_offset);
    b.insert(b.end(), magic.begin(), magic.end());
    return b;
}

// The header is written first, so every later offset already counts it.
ArchiveWriter::ArchiveWriter(const HeaderSpec& h) : out_(build_header(h)) {}

void ArchiveWriter::append_raw(const Bytes& b) { append(out_, b); }

size_t ArchiveWriter::add_block(const Bytes& payload, uint32_t read_count,
                                const std::array<std::pair<uint32_t, uint32_t>, 3>& spans, const FrameSpec& frame) {
    FooterEntry e;
    e.block_offset = out_.size();
    e.read_count = read_count;
    // The 16-byte frame header precedes the payload, so spans become absolute file offsets; this
    // is read before the frame is appended.
    const uint64_t payload_start = out_.size() + 16;
    for (size_t k = 0; k < 3; ++k) {
        const auto [off, len] = spans[k];
        StreamSlot& s = e.streams[k];
        s.offset = payload_start + off;
        s.length = len;
        // Spans reaching outside the payload are the caller's deliberate damage:
        // their CRC covers whatever part lies inside.
        const size_t lo = std::min<size_t>(off, payload.size());
        const size_t hi = std::min<size_t>(static_cast<size_t>(off) + len, payload.size());
        s.crc = crc_of(payload.data() + lo, hi - lo);
    }
    append(out_, block_frame(payload, frame));
    entries_.push_back(e);
    return entries_.size() - 1;
}

Bytes ArchiveWriter::finish(const FinishSpec& spec) {
    // Works on a copy of out_, so the writer stays unchanged and finish can run again, say after
    // editing entries().
    Bytes file = out_;
    if (spec.end_marker) append(file, block_end_marker());
    footer_offset_ = file.size();
    uint64_t total = 0;
    for (const auto& e : entries_) total += e.read_count;
    total = spec.total_reads.value_or(total);

    // The whole-file CRC covers everything before its own field: the file so
    // far plus the footer prefix without its last four bytes.
    Bytes prefix = footer_prefix(entries_, total, 0, spec.stored_n);
    uint32_t whole = spec.whole_file_crc.value_or(0);
    if (!spec.whole_file_crc) {
        Bytes covered = file;
        covered.insert(covered.end(), prefix.begin(), prefix.end() - 4);
        whole = crc_of(covered);
    }
    // Rebuilt with the real CRC; the first build with 0 served only to fix the covered bytes,
    // which exclude that field.
    prefix = footer_prefix(entries_, total, whole, spec.stored_n);
    std::optional<std::array<uint8_t, 16>> tag;
    // The tag sees the final prefix, which already holds the whole-file CRC.
    if (spec.tag) tag = spec.tag(prefix);
    append(file, close_footer(prefix, tag, spec.flip_footer_crc));
    // By default the trailer points at the footer body, which follows the end marker when one is
    // written.
    append(file, trailer(spec.footer_offset.value_or(footer_offset_), spec.trailer_magic));
    return file;
}

}  // namespace zelk::test
