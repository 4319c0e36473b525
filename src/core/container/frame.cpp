// Block frames and framed slices. Payloads are read with `read_growing`, so
// the declared length only bounds the read.
#include "core/container/frame.h"

#include <cstring>
#include <string>

#include "bytes/endian.h"
#include "core/container/crc.h"

namespace zelk {

ArchiveResult<std::optional<std::vector<uint8_t>>> read_block_frame(ByteReader& r, uint64_t block_index) {
    using Out = std::optional<std::vector<uint8_t>>;
    uint8_t magic[4];
    {
        auto rd = r.read_exact(magic, 4);
        if (!rd.ok()) {
            // The plain layout may end without a marker: a partial magic is the end too.
            if (rd.error().end_of_input) return Out{};
            return make_err(std::move(rd.error().error));
        }
    }
    if (std::memcmp(magic, BLOCK_MAGIC.data(), 4) != 0)
        return make_err(ArchiveError::crc_mismatch("block " + std::to_string(block_index) + " (bad sync marker)"));

    uint8_t field[8];
    if (!r.read_exact(field, 8).ok()) return make_err(ArchiveError::truncated());
    const uint64_t len = le64(field);
    if (len == 0) return Out{};
    if (len > MAX_FRAME_LEN) return make_err(ArchiveError::malformed("block payload length exceeds the maximum"));
    if (!r.read_exact(field, 4).ok()) return make_err(ArchiveError::truncated());
    const uint32_t stored = le32(field);

    std::vector<uint8_t> payload;
    // Inside a frame, an I/O error is reported like a short read.
    if (!read_growing(r, len, payload).ok() || payload.size() != len) return make_err(ArchiveError::truncated());
    if (crc32c(payload.data(), payload.size()) != stored)
        return make_err(ArchiveError::crc_mismatch("block " + std::to_string(block_index)));
    return Out{std::move(payload)};
}

ArchiveResult<std::vector<uint8_t>> read_framed_slice(ByteReader& r, std::string_view label) {
    uint8_t field[4];
    {
        auto rd = r.read_exact(field, 4);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    const uint32_t len = le32(field);
    if (len > MAX_FRAME_LEN) return make_err(ArchiveError::malformed("framed slice length exceeds the maximum"));
    {
        auto rd = r.read_exact(field, 4);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    const uint32_t stored = le32(field);

    std::vector<uint8_t> payload;
    ZELK_CHECK(read_growing(r, len, payload));
    if (payload.size() != len) return make_err(ArchiveError::truncated());
    if (crc32c(payload.data(), payload.size()) != stored) return make_err(ArchiveError::crc_mismatch(std::string(label)));
    return payload;
}

ArchiveResult<uint32_t> skip_framed_slice(ByteReader& r) {
    uint8_t field[4];
    {
        auto rd = r.read_exact(field, 4);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    const uint32_t len = le32(field);
    ZELK_TRY(skipped, skip_bytes(r, static_cast<uint64_t>(len) + 4));
    (void)skipped;  // a cut-short slice ends the skip quietly
    return len;
}

}  // namespace zelk
