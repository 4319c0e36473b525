// Inspect: header fields plus totals from the footer index, the block-frame
// walk, or the reorder sections, whichever the archive offers.
#include "core/access/inspect.h"

#include <algorithm>
#include <new>
#include <utility>

#include "bytes/endian.h"
#include "core/container/footer.h"
#include "core/container/frame.h"

namespace zelk {

namespace {

void fill_from_header(const ArchiveHeader& h, ArchiveInfo& info) {
    info.format_version = static_cast<uint16_t>((static_cast<uint16_t>(h.major) << 8) | h.minor);
    info.required_features = h.required_features;
    info.seq_order = h.seq_order;
    info.quality_binning = h.quality_binning;
    info.group_size = h.group_size;
    info.platform = platform_from_code(h.platform);
    info.plus_normalized = h.has_flag(FLAG_PLUS_NORMALIZED);
    info.reordered = h.has_flag(FLAG_REORDERED);
    info.keep_order = h.keep_order();
    info.regenerated_names = h.has_flag(FLAG_REGENERATED_NAMES);
    info.encrypted = h.encrypted();
    info.member_labels = h.extensions.member_labels;
}

ArchiveResult<uint64_t> read_u64(BufferedSource& r) {
    uint8_t b[8];
    auto rd = r.read_exact(b, sizeof b);
    if (!rd.ok()) return make_err(std::move(rd.error().error));
    return le64(b);
}

ArchiveResult<uint32_t> read_u32(BufferedSource& r) {
    uint8_t b[4];
    auto rd = r.read_exact(b, sizeof b);
    if (!rd.ok()) return make_err(std::move(rd.error().error));
    return le32(b);
}

// The reorder sections, summed by skipping them in order. Nothing after the
// last quality chunk (the output digest) is read.
ArchiveResult<Unit> inspect_reorder(BufferedSource& r, const ArchiveHeader& h, ArchiveInfo& info) {
    ZELK_TRY(reads, read_u64(r));
    info.reads = reads;
    ZELK_CHECK(skip_framed_slice(r));  // flip bitmap
    ZELK_TRY(perm, skip_framed_slice(r));
    info.sequence_bytes = perm;
    ZELK_TRY(tmpl, skip_framed_slice(r));
    info.names_bytes = tmpl;
    if (h.has_global_reference()) {
        ZELK_TRY(ref, skip_framed_slice(r));
        info.sequence_bytes += ref;
    }
    ZELK_TRY(chunks, read_u32(r));
    info.blocks = chunks;
    for (uint32_t i = 0; i < chunks; ++i) {
        ZELK_TRY(len, skip_framed_slice(r));
        info.sequence_bytes += len;
    }
    for (uint32_t i = 0; i < chunks; ++i) {
        ZELK_TRY(names, skip_framed_slice(r));
        info.names_bytes += names;
        ZELK_TRY(quals, skip_framed_slice(r));
        info.quality_bytes += quals;
    }
    return Unit{};
}

// One walk step after the frame head: digests skipped, record count, the
// reordered layout's flip bits and extra section, then the three stream
// lengths. Returns false where the walk ends (a read or relative seek failed);
// the stream sums keep what was read before that.
bool walk_block_body(BufferedSource& r, bool reordered, ArchiveInfo& info, uint32_t& count) {
    if (!r.seek_relative(24).ok()) return false;
    auto c = read_u32(r);
    if (!c.ok()) return false;
    count = *c;
    if (reordered) {
        const int64_t flip_bytes = (static_cast<int64_t>(count) + 7) / 8;
        if (!r.seek_relative(flip_bytes).ok()) return false;
        auto extra = read_u32(r);
        if (!extra.ok() || !r.seek_relative(*extra).ok()) return false;
    }
    uint64_t* sums[3] = {&info.names_bytes, &info.sequence_bytes, &info.quality_bytes};
    for (uint64_t* sum : sums) {
        auto len = read_u32(r);
        if (!len.ok()) return false;
        *sum += *len;
        if (!r.seek_relative(*len).ok()) return false;
    }
    return true;
}

// The block frames walked from the header on, without any CRC check. Only a
// failed absolute seek at the start of a step is an error; everything else
// that cannot be read ends the walk quietly.
ArchiveResult<Unit> walk_blocks(BufferedSource& r, const ArchiveHeader& h, ArchiveInfo& info) {
    uint64_t pos = h.header_len;
    if (h.has_global_reference()) {
        if (!r.seek_absolute(pos).ok()) return Unit{};
        auto len = read_u32(r);
        if (!len.ok()) return Unit{};
        pos += FRAMED_SLICE_HEADER_LEN + *len;
    }
    const bool reordered = h.has_flag(FLAG_REORDERED);
    for (;;) {
        ZELK_CHECK(r.seek_absolute(pos));
        uint8_t head[BLOCK_FRAME_HEADER_LEN];
        if (!r.read_exact(head, sizeof head).ok()) break;
        if (!std::equal(BLOCK_MAGIC.begin(), BLOCK_MAGIC.end(), head)) break;
        const uint64_t len = le64(head + 4);
        if (len == 0 || len > MAX_FRAME_LEN) break;
        uint32_t count = 0;
        if (!walk_block_body(r, reordered, info, count)) break;
        info.reads += count;
        info.blocks += 1;
        pos += BLOCK_FRAME_HEADER_LEN + len;
    }
    return Unit{};
}

ArchiveResult<ArchiveInfo> inspect_impl(ArchiveSource source) {
    BufferedSource r(std::move(source));
    ZELK_TRY(header, read_header(r));
    ArchiveInfo info;
    fill_from_header(header, info);
    if (header.reorder_layout()) {
        ZELK_CHECK(inspect_reorder(r, header, info));
        return info;
    }
    auto footer = read_footer(r, header.encrypted());
    if (footer.ok()) {
        const Footer& f = footer.value();
        info.blocks = f.groups.size();
        info.reads = f.total_reads;
        info.whole_file_crc = f.whole_file_crc;
        for (const auto& s : f.streams) {
            if (header.encrypted()) {
                info.encrypted_bytes += s[0].length;
            } else {
                info.names_bytes += s[0].length;
                info.sequence_bytes += s[1].length;
                info.quality_bytes += s[2].length;
            }
        }
        return info;
    }
    ZELK_CHECK(walk_blocks(r, header, info));
    return info;
}

}  // namespace

ArchiveResult<ArchiveInfo> inspect_archive(ArchiveSource source) {
    try {
        return inspect_impl(std::move(source));
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("archive metadata too large to allocate"));
    }
}

}  // namespace zelk
