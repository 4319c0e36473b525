// Random access through the footer index: header checks, layout refusals,
// footer, then one exact read per wanted stream at its indexed location, its
// CRC-32C compared with the index before anything is decoded.
#include "core/access/random_access.h"

#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "bytes/endian.h"
#include "core/block/block.h"
#include "core/container/crc.h"
#include "core/container/frame.h"
#include "core/container/header.h"
#include "core/pool/lifetime.h"
#include "fqzcomp/quality.h"
#include "seq/sequence.h"
#include "tokenizer/names.h"

namespace zelk {

namespace {

// Fetches one indexed stream with one exact read and checks its CRC. Every
// read or seek failure, the end of input included, is Io.
ArchiveResult<std::vector<uint8_t>> fetch_stream(ArchiveSource& src, const Index& index, uint64_t group,
                                                 StreamKind kind) {
    const StreamLoc& loc = index.groups[group].streams[static_cast<size_t>(kind)];
    ZELK_CHECK(src.seek_absolute(loc.offset));
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(loc.length);
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("row-group stream too large to allocate"));
    }
    auto rd = src.read_exact(bytes.data(), bytes.size());
    if (!rd.ok()) return make_err(std::move(rd.error().error));
    ZELK_CHECK(check_stream_crc(index.groups, group, kind, bytes.data(), bytes.size()));
    return bytes;
}

// Appends one string per length, cut end to end from `bytes`. The decoders
// promise lengths that add up to their bytes; should they not, this fails
// instead of reading past the end.
ArchiveResult<Unit> split_into(const std::vector<uint32_t>& lengths, std::span<const uint8_t> bytes,
                               std::vector<std::string>& column, const char* short_text) {
    size_t pos = 0;
    for (uint32_t len : lengths) {
        if (len > bytes.size() - pos) return make_err(ArchiveError::malformed(short_text));
        column.emplace_back(reinterpret_cast<const char*>(bytes.data()) + pos, len);
        pos += len;
    }
    return Unit{};
}

ArchiveResult<DecodedSequences> decode_group_sequence(ArchiveSource& src, const Index& index, uint64_t group) {
    ZELK_TRY(coded, fetch_stream(src, index, group, StreamKind::Sequence));
    return decode_sequence_stream(coded, nullptr);
}

// Decodes one fetched group's stream and appends its records to the column.
ArchiveResult<Unit> append_group(ArchiveSource& src, const Index& index, uint64_t group, StreamKind kind,
                                 std::vector<std::string>& column) {
    ZELK_TRY(coded, fetch_stream(src, index, group, kind));
    switch (kind) {
        case StreamKind::Names: {
            auto names = decode_names(coded);
            if (!names.ok()) return make_err(ArchiveError(names.error()));
            for (std::string& n : names.value()) column.push_back(std::move(n));
            return Unit{};
        }
        case StreamKind::Sequence: {
            ZELK_TRY(seqs, decode_sequence_stream(coded, nullptr));
            return split_into(seqs.lengths, seqs.bases, column, "sequence shorter than declared read lengths");
        }
        case StreamKind::Quality: {
            std::vector<uint8_t> bases;
            if (quality_needs_sequence(coded)) {
                ZELK_TRY(seqs, decode_group_sequence(src, index, group));
                bases = std::move(seqs.bases);
            }
            auto quals = decode_qualities(coded, bases);
            if (!quals.ok()) return make_err(ArchiveError(quals.error()));
            return split_into(quals->lengths, quals->qualities, column, "quality shorter than declared read lengths");
        }
    }
    return make_err(ArchiveError::malformed("unknown stream kind"));
}

ArchiveResult<std::vector<std::string>> read_column_impl(ArchiveSource& source, StreamKind kind,
                                                         const std::optional<std::vector<uint64_t>>& groups) {
    ZELK_TRY(index, read_index(source));
    std::vector<uint64_t> numbers;
    if (groups) {
        numbers = *groups;
    } else {
        numbers.reserve(index.groups.size());
        for (uint64_t g = 0; g < index.groups.size(); ++g) numbers.push_back(g);
    }
    // Validates every number before any stream is read.
    ZELK_CHECK(stream_ranges(index.groups, numbers, kind));
    std::vector<std::string> column;
    for (uint64_t g : numbers) {
        if (pool_exiting()) return make_err(pool_exiting_error());
        ZELK_CHECK(append_group(source, index, g, kind, column));
    }
    return column;
}

ArchiveResult<std::vector<FastqRecord>> read_block_impl(ArchiveSource& source, uint64_t group) {
    ZELK_TRY(index, read_index(source));
    if (group >= index.groups.size()) return make_err(ArchiveError::malformed("row-group index out of range"));
    ZELK_CHECK(source.seek_absolute(index.groups[group].block_offset));
    uint8_t head[BLOCK_FRAME_HEADER_LEN];
    {
        auto rd = source.read_exact(head, sizeof head);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    if (std::memcmp(head, BLOCK_MAGIC.data(), BLOCK_MAGIC.size()) != 0)
        return make_err(ArchiveError::crc_mismatch("block " + std::to_string(group) + " (bad sync marker)"));
    const uint64_t len = le64(head + 4);
    const uint32_t stored_crc = le32(head + 12);
    if (len > MAX_FRAME_LEN) return make_err(ArchiveError::malformed("block payload length exceeds the maximum"));
    std::vector<uint8_t> payload;
    ZELK_CHECK(read_growing(source, len, payload));
    if (payload.size() < len) return make_err(ArchiveError(IoError::other(kUnexpectedEofText)));
    if (crc32c(payload.data(), payload.size()) != stored_crc)
        return make_err(ArchiveError::crc_mismatch("block " + std::to_string(group)));
    ZELK_TRY(block, decode_block(payload));
    payload = {};
    return block_records(block, StreamSelect::all());
}

}  // namespace

ArchiveResult<Index> read_index(ArchiveSource& source) {
    ZELK_TRY(header, read_header(source));
    if (header.reorder_layout())
        return make_err(ArchiveError::malformed("reorder layout has no row-group index; random access is unsupported"));
    if (header.encrypted()) return make_err(ArchiveError::encrypted_random_access());
    ZELK_TRY(footer, read_footer(source, false));
    return build_index(footer);
}

namespace {

// `impl()` on the calling thread's pool arena; an allocation it cannot make
// is reported as `too_large`.
template <typename F>
auto on_thread_arena(const char* too_large, F&& impl) -> decltype(impl()) {
    std::optional<decltype(impl())> out;
    auto ran = with_thread_arena([&] {
        try {
            out.emplace(impl());
        } catch (const std::bad_alloc&) {
            out.emplace(make_err(ArchiveError::malformed(too_large)));
        }
    });
    if (!ran.ok()) return make_err(std::move(ran).error());
    return std::move(*out);
}

}  // namespace

ArchiveResult<std::vector<std::string>> read_column(ArchiveSource source, StreamKind kind,
                                                    const std::optional<std::vector<uint64_t>>& groups) {
    // `source` is a by-value parameter: it is closed when this call returns.
    // Streams decode on the process-wide pool.
    return on_thread_arena("column too large to allocate", [&] { return read_column_impl(source, kind, groups); });
}

ArchiveResult<std::vector<FastqRecord>> read_block(ArchiveSource source, uint64_t group) {
    return on_thread_arena("block too large to allocate", [&] { return read_block_impl(source, group); });
}

}  // namespace zelk
