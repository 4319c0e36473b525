// Internals shared by the read-block decoders of the three versions: the
// decoded sections with their read positions, the common aligned-read
// builder, and each version's template state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes/byte_cursor.h"
#include "reorder/reorder.h"

namespace zelk::reorder_detail {

inline ReorderError malformed(const char* text) { return ReorderError::malformed(text); }

// a + b for the multiplications of section bounds: saturating at 2^64 - 1.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The decoded sections of one block, each with its own read position that
// runs on across the reads.
struct ReadStreams {
    std::vector<uint8_t> ops;
    size_t op_pos = 0;

    // Varint sections (owned bytes, cursors over them).
    std::vector<uint8_t> selector_bytes;  // v3 back-references, v4 contig-id deltas
    std::vector<uint8_t> offset_bytes;
    std::vector<uint8_t> length_bytes;
    std::vector<uint8_t> sub_count_bytes;
    std::vector<uint8_t> sub_pos_bytes;
    ByteCursor selectors, offsets, lengths, sub_counts, sub_positions;

    // Byte-per-use sections.
    std::vector<uint8_t> sub_bytes;
    size_t sub_byte_pos = 0;
    std::vector<uint8_t> tail;  // v2, v3: the tail CM's bases; v4: tail bytes
    size_t tail_pos = 0;

    // v2, v3: the novel reads.
    DecodedSequences novel;
    size_t novel_next = 0;      // j: novel reads taken so far
    uint64_t novel_base_pos = 0;  // bases taken so far

    void bind_cursors() {
        selectors = ByteCursor(selector_bytes.data(), selector_bytes.size());
        offsets = ByteCursor(offset_bytes.data(), offset_bytes.size());
        lengths = ByteCursor(length_bytes.data(), length_bytes.size());
        sub_counts = ByteCursor(sub_count_bytes.data(), sub_count_bytes.size());
        sub_positions = ByteCursor(sub_pos_bytes.data(), sub_pos_bytes.size());
    }
};

inline ReorderResult<uint64_t> next_plain(ByteCursor& c) {
    uint64_t v = 0;
    if (!detail::read_varint_raw(c.data, c.len, c.pos, v)) return make_err(malformed(kVarintTooLong));
    return v;
}
inline ReorderResult<int64_t> next_signed(ByteCursor& c) {
    ZELK_TRY(v, next_plain(c));
    return zigzag_decode(v);
}

// What an aligned read is copied from: a consensus profile (v2, v3) or a
// reference contig (v4).
struct TemplateView {
    const ProfileEntry* profile = nullptr;
    const uint8_t* bases = nullptr;
    uint64_t len = 0;
};

// The placement offset from a last offset and a signed delta, checked
// against the template: "bad contig offset" below 0, "contig offset past
// reference" beyond its length. Computed without overflow.
ReorderResult<uint64_t> checked_offset(int64_t base, int64_t delta, uint64_t template_len);

// Steps 2 to 6 of an aligned read: length, copy from the template at
// `offset`, substitutions, tail. `copy` receives the number of template bytes
// copied. `tail_underrun` is the version's text for an exhausted tail.
ReorderResult<std::string> build_aligned(ReadStreams& s, const TemplateView& t, uint64_t offset,
                                         const char* tail_underrun, uint64_t& copy);

// Step 7 for versions 2 and 3: the read's bytes counted into the profile,
// and the part past the template's end appended as new entries.
void profile_absorb(std::vector<ProfileEntry>& profile, uint64_t offset, const std::string& read, uint64_t copy);

// The next novel read (v2, v3): "lit len underrun", "lit data underrun".
ReorderResult<std::string> take_novel(ReadStreams& s);

// ---- Per-version template state ----

// Version 2: one cluster at a time.
struct ClusterState {
    std::vector<ProfileEntry> profile;
    int64_t running_offset = 0;
};
ReorderResult<std::string> clustered_aligned(ReadStreams& s, ClusterState& st);
void clustered_novel(ClusterState& st, const std::string& read);

// Version 3: every novel read opens a contig.
struct RescueContig {
    std::vector<ProfileEntry> profile;
    uint64_t last_offset = 0;
};
struct RescueState {
    std::vector<RescueContig> contigs;
};
ReorderResult<std::string> rescue_aligned(ReadStreams& s, RescueState& st);
void rescue_novel(RescueState& st, const std::string& read);

// Version 4: placed on the archive's reference.
struct GlobalState {
    const ReferenceContigs* reference = nullptr;
    uint64_t running_id = 0;
    std::unordered_map<uint32_t, uint64_t> last_offsets;
};
ReorderResult<std::string> global_aligned(ReadStreams& s, GlobalState& st);

// A first-failure slot for parallel maps: the first error that gets the
// (only tried) lock is kept; later ones are dropped; `stop` tells tasks not
// yet started to return at once.
template <typename E>
struct FirstFailure {
    std::mutex lock;
    std::optional<E> error;
    std::atomic<bool> stop{false};

    void record(E e) {
        stop.store(true, std::memory_order_relaxed);
        if (lock.try_lock()) {
            if (!error) error.emplace(std::move(e));
            lock.unlock();
        }
    }
};

}  // namespace zelk::reorder_detail
