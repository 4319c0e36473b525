// Footer, trailer and row-group index. The trailer gives the footer's offset;
// the body's size must agree with its group count, and every offset in it must
// lie between the header and the footer, so the index never points outside
// the block region. Arithmetic on stored offsets is done without wrap-around.
#include "core/container/footer.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "bytes/endian.h"
#include "core/container/crc.h"

namespace zelk {

namespace {

// Appends v least significant byte first, the order le32 reads back; 0x01020304 is written as 04
// 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Same little-endian order over eight bytes, matching le64.
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// No block frame or footer can begin before the smallest possible header ends, so any stored
// offset below this is rejected.
constexpr uint64_t kMinOffset = 25;  // a header without extension records

}  // namespace

// The final return covers values outside the three enumerators, such as a StreamKind cast from 7.
const char* stream_kind_name(StreamKind k) {
    switch (k) {
        case StreamKind::Names:
            return "Names";
        case StreamKind::Sequence:
            return "Sequence";
        case StreamKind::Quality:
            return "Quality";
    }
    return "Unknown";
}

// Seeks to the end to learn the length, reads the 12-byte trailer, checks it, then reads the whole
// body in one read and hands it to parse_footer.
ArchiveResult<Footer> read_footer(SeekableReader& src, bool has_tag) {
    ZELK_TRY(length, src.seek_end(0));
    // Below 37 bytes there is no room for a header, its CRC and the trailer; passing this check
    // makes body_end at least 25.
    if (length < MIN_ARCHIVE_LEN) return make_err(ArchiveError::truncated());
    ZELK_CHECK(src.seek_absolute(length - TRAILER_LEN));
    uint8_t trailer[TRAILER_LEN];
    {
        auto rd = src.read_exact(trailer, TRAILER_LEN);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    // The trailer is u64 footer_offset followed by the magic, so the magic sits at bytes 8 to 11.
    if (std::memcmp(trailer + 8, TRAILER_MAGIC.data(), 4) != 0)
        return make_err(ArchiveError::malformed("missing footer trailer magic"));

    const uint64_t footer_offset = le64(trailer);
    const uint64_t body_end = length - TRAILER_LEN;  // >= 25
    // 20 bytes is the body with n = 0: count (4), total_reads (8), whole_file_crc (4) and CRC (4);
    // a tag adds 16.
    const uint64_t min_body = MIN_FOOTER_BODY_LEN + (has_tag ? FOOTER_TAG_LEN : 0);
    // footer_offset > body_end is tested before the subtraction, so it cannot wrap. With length
    // 100, body_end is 88: offset 68 gives a 20-byte body and passes untagged; offset 69 gives 19
    // and fails.
    if (footer_offset < kMinOffset || footer_offset > body_end || body_end - footer_offset < min_body)
        return make_err(ArchiveError::malformed("footer offset out of range"));

    const uint64_t body_len = body_end - footer_offset;
    // B is bounded by the file length, but a large file still warrants a
    // reservation that can fail without ending the process. Untouched pages
    // of an uninitialised buffer cost nothing until the read fills them.
    if (body_len > std::numeric_limits<size_t>::max())
        return make_err(ArchiveError::malformed("footer too large to allocate"));
    std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[static_cast<size_t>(body_len)]);
    if (!body) return make_err(ArchiveError::malformed("footer too large to allocate"));

    // The body runs from footer_offset up to the trailer, so exactly body_len bytes are read.
    ZELK_CHECK(src.seek_absolute(footer_offset));
    {
        auto rd = src.read_exact(body.get(), static_cast<size_t>(body_len));
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    return parse_footer(body.get(), static_cast<size_t>(body_len), footer_offset, has_tag);
}

// Checks the body in this order: length, CRC, size against n, then every entry. This lets later
// arithmetic rely on the earlier checks.
ArchiveResult<Footer> parse_footer(const uint8_t* body, size_t len, uint64_t footer_offset, bool has_tag) {
    const size_t tag_len = has_tag ? FOOTER_TAG_LEN : 0;
    // This check comes before the CRC, so len - 4 and len - 4 - tag_len below cannot underflow.
    if (len < MIN_FOOTER_BODY_LEN + tag_len) return make_err(ArchiveError::malformed("footer body too short"));
    // The CRC covers everything but its own last four bytes, the tag included.
    if (crc32c(body, len - 4) != le32(body + len - 4)) return make_err(ArchiveError::crc_mismatch("footer"));

    // n is a u32 widened to 64 bits, so 60 * n stays below 2^38 and cannot overflow.
    const uint64_t n = le32(body);
    // 16 is the count plus total_reads plus whole_file_crc. With len 140 and no tag, 136 must
    // equal 60n + 16, so only n = 2 passes.
    if (static_cast<uint64_t>(len - 4 - tag_len) != FOOTER_ENTRY_LEN * n + 16)
        return make_err(ArchiveError::malformed("footer size does not match its row-group count"));

    Footer f;
    f.has_tag = has_tag;
    // The tag sits directly before the trailing CRC.
    if (has_tag) std::memcpy(f.tag.data(), body + len - 4 - FOOTER_TAG_LEN, FOOTER_TAG_LEN);
    // Once the size has matched, n is bounded by len / 60, so these reservations follow the bytes
    // really present.
    f.groups.reserve(n);
    f.streams.reserve(n);
    for (uint64_t j = 0; j < n; ++j) {
        const uint8_t* e = body + 4 + FOOTER_ENTRY_LEN * j;
        FooterGroup g{le64(e), le32(e + 8)};
        // Each block must start after the header and before the footer. The order of groups and
        // any overlap between them are not checked.
        if (g.block_offset < kMinOffset || g.block_offset >= footer_offset)
            return make_err(ArchiveError::malformed("footer row-group offset out of range"));
        std::array<StreamLoc, 3> locs;
        for (size_t k = 0; k < 3; ++k) {
            const uint8_t* s = e + 12 + 16 * k;
            // Each stream slot is 16 bytes (u64 offset, u32 length, u32 crc). The slots begin 12
            // bytes into the entry, after block_offset and read_count.
            StreamLoc loc{le64(s), le32(s + 8), le32(s + 12)};
            // The wrap test comes before offset + length is formed. Because length is only 32
            // bits, just offsets near 2^64 can reach it.
            if (loc.length > std::numeric_limits<uint64_t>::max() - loc.offset)
                return make_err(ArchiveError::malformed("footer stream offset overflow"));
            // A stream must lie inside [block_offset, footer_offset]. Ending exactly at
            // footer_offset is allowed, since the range is half-open.
            if (loc.offset < g.block_offset || loc.offset + loc.length > footer_offset)
                return make_err(ArchiveError::malformed("footer stream location out of range"));
            locs[k] = loc;
        }
        f.groups.push_back(g);
        f.streams.push_back(locs);
    }
    f.total_reads = le64(body + 4 + FOOTER_ENTRY_LEN * n);
    // With n = 2, no tag and footer_offset 1000, len is 140 and the stored field is at 1000 + 12 +
    // 120 = 1132, matching 1000 + 140 - 8.
    f.whole_file_crc = le32(body + 12 + FOOTER_ENTRY_LEN * n);
    // The caller's offset plus the body length is the trailer's position;
    // unsigned arithmetic keeps a nonsensical caller offset well-defined.
    f.whole_file_crc_offset = footer_offset + len - 8 - tag_len;
    return f;
}

// Output of parse_footer always has one stream row per group. A hand-built Footer with fewer rows
// gets zeroed locations for the rest.
Index build_index(const Footer& f) {
    Index idx;
    idx.groups.reserve(f.groups.size());
    for (size_t j = 0; j < f.groups.size(); ++j) {
        RowGroup g;
        g.streams = j < f.streams.size() ? f.streams[j] : std::array<StreamLoc, 3>{};
        g.block_offset = f.groups[j].block_offset;
        g.read_count = f.groups[j].read_count;
        idx.groups.push_back(g);
    }
    idx.total_reads = f.total_reads;
    idx.whole_file_crc = f.whole_file_crc;
    return idx;
}

// A single out-of-range number fails the whole call. For parsed footers, offset + length was
// already checked not to wrap.
ArchiveResult<std::vector<std::pair<uint64_t, uint64_t>>> stream_ranges(const std::vector<RowGroup>& groups,
                                                                       const std::vector<uint64_t>& numbers,
                                                                       StreamKind kind) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(numbers.size());
    for (uint64_t g : numbers) {
        if (g >= groups.size()) return make_err(ArchiveError::malformed("row-group index out of range"));
        const StreamLoc& s = groups[g].streams[static_cast<size_t>(kind)];
        out.emplace_back(s.offset, s.offset + s.length);
    }
    return out;
}

// The CRC is taken over the len bytes the caller passes. It is compared with the crc stored for
// that group and stream.
ArchiveResult<Unit> check_stream_crc(const std::vector<RowGroup>& groups, uint64_t group, StreamKind kind,
                                     const uint8_t* data, size_t len) {
    if (group >= groups.size()) return make_err(ArchiveError::malformed("row-group index out of range"));
    const StreamLoc& s = groups[group].streams[static_cast<size_t>(kind)];
    if (crc32c(data, len) != s.crc)
        return make_err(ArchiveError::crc_mismatch("row group " + std::to_string(group) + " " + stream_kind_name(kind) +
                                                    " stream"));
    return Unit{};
}

// Writes fields in the same order parse_footer reads them. The reservation is exact because each
// group adds 60 bytes and the fixed fields 16.
std::vector<uint8_t> serialize_footer(const Footer& f) {
    std::vector<uint8_t> out;
    out.reserve(FOOTER_ENTRY_LEN * f.groups.size() + 16);
    put32(out, static_cast<uint32_t>(f.groups.size()));
    for (size_t j = 0; j < f.groups.size(); ++j) {
        put64(out, f.groups[j].block_offset);
        put32(out, f.groups[j].read_count);
        // Zeroed locations keep every entry at 60 bytes when streams is shorter than groups.
        const std::array<StreamLoc, 3> locs = j < f.streams.size() ? f.streams[j] : std::array<StreamLoc, 3>{};
        for (const StreamLoc& s : locs) {
            put64(out, s.offset);
            put32(out, s.length);
            put32(out, s.crc);
        }
    }
    // These two fields follow the last entry; the tag and the CRC are left for the caller to
    // append.
    put64(out, f.total_reads);
    put32(out, f.whole_file_crc);
    return out;
}

}  // namespace zelk
