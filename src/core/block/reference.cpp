/*
 * Reads and parses the plain layout's global reference. read_global_reference takes the framed
 * slice from the reader, decrypts it when a context is given, and passes the plaintext to
 * parse_reference_container, which checks the magic and version, decodes the lengths and bases
 * sub-streams and cuts the bases into contigs. Every container failure there is reported as the
 * same LrOverlap error.
 */
#include "core/block/reference.h"

#include <cstring>
#include <vector>

#include "bytes/byte_cursor.h"
#include "core/container/frame.h"
#include "core/container/header.h"
#include "seq/framing.h"

namespace zelk {

ArchiveResult<ReferenceFrame> parse_reference_container(std::span<const uint8_t> data) {
    const auto bad = [] { return make_err(ArchiveError(LrOverlapError{})); };
    // Four bytes are needed: the three magic bytes and a version byte of exactly 1.
    if (data.size() < 4 || std::memcmp(data.data(), "LRR", 3) != 0 || data[3] != 1) return bad();
    uint64_t pos = 4;
    auto n = read_varint_at(data.data(), data.size(), pos);
    if (!n.first) return bad();
    auto lengths = read_rans_substream(data, pos);
    if (!lengths.ok()) return bad();
    auto bases = read_rans_substream(data, pos);
    if (!bases.ok()) return bad();
    const std::vector<uint8_t>& len_bytes = lengths.value();
    const std::vector<uint8_t>& all = bases.value();

    ReferenceFrame frame;
    uint64_t lpos = 0;
    uint64_t start = 0;
    for (uint64_t i = 0; i < n.second; ++i) {
        // Each contig needs at least one varint byte, so n is backed by the
        // lengths string before anything is stored for it.
        auto len = read_varint_at(len_bytes.data(), len_bytes.size(), lpos);
        if (!len.first) return bad();
        // Comparing against the bases still unused cannot wrap, because start never exceeds
        // all.size(); with 10 bases and start 8, a length of 3 exceeds the 2 left and fails.
        if (len.second > all.size() - start) return bad();
        const uint64_t end = start + len.second;
        frame.contigs.emplace_back(all.begin() + static_cast<ptrdiff_t>(start), all.begin() + static_cast<ptrdiff_t>(end));
        start = end;
    }
    // Lengths must use up every base: lengths 4 and 5 over 10 bases fail here.
    if (start != all.size()) return bad();
    return frame;
}

ArchiveResult<std::optional<ReferenceFrame>> read_global_reference(ByteReader& r, uint8_t flags,
                                                                   const EncryptionContext* ctx) {
    // With the flag clear the reader is not advanced.
    if ((flags & FLAG_GLOBAL_REFERENCE) == 0) return std::optional<ReferenceFrame>();
    ZELK_TRY(payload, read_framed_slice(r, GLOBAL_REFERENCE_LABEL));
    if (ctx) {
        ZELK_TRY(plain, decrypt_object(*ctx, GLOBAL_REFERENCE_AAD_LABEL, GLOBAL_REFERENCE_COUNTER, payload));
        ZELK_TRY(frame, parse_reference_container(plain));
        return std::optional<ReferenceFrame>(std::move(frame));
    }
    ZELK_TRY(frame, parse_reference_container(payload));
    return std::optional<ReferenceFrame>(std::move(frame));
}

}  // namespace zelk
