// Version-2 read blocks (clustered) and the consensus profile.
//
// A novel read opens a cluster: its bases become the consensus. Each
// following aligned read sits at an offset coded as a signed difference from
// the previous read's offset; its bases are counted into the profile at the
// positions it covers (the most counted base becomes the consensus, ties to
// the lower of A < C < G < T), and the part past the consensus's end extends
// it, so a cluster grows into a contig as reads walk along it.
#include "reorder/reorder_internal.h"

namespace zelk {

namespace {

// 0..3 for A/C/G/T in either case, 4 for any other byte.
inline unsigned base_index(uint8_t b) {
    switch (b) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return 4;
    }
}

// The index of a consensus byte: upper-case T, G, C; everything else counts as A.
inline unsigned consensus_index(uint8_t b) {
    switch (b) {
        case 'T': return 3;
        case 'G': return 2;
        case 'C': return 1;
        default: return 0;
    }
}

constexpr uint8_t kAcgt[4] = {'A', 'C', 'G', 'T'};

}  // namespace

void profile_add(ProfileEntry& entry, uint8_t base) {
    const unsigned b = base_index(base);
    if (b == 4) return;
    entry.counts[b] += 1;
    const unsigned cur = consensus_index(entry.consensus);
    if (entry.counts[b] > entry.counts[cur]) {
        entry.consensus = kAcgt[b];
    } else if (entry.counts[b] == entry.counts[cur]) {
        entry.consensus = kAcgt[b < cur ? b : cur];
    } else {
        entry.consensus = kAcgt[cur];
    }
}

std::vector<ProfileEntry> profile_from_sequence(std::span<const uint8_t> bytes) {
    std::vector<ProfileEntry> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[i].consensus = bytes[i];
        profile_add(out[i], bytes[i]);
    }
    return out;
}

namespace reorder_detail {

ReorderResult<std::string> clustered_aligned(ReadStreams& s, ClusterState& st) {
    ZELK_TRY(delta, next_signed(s.offsets));
    const int64_t prev = st.running_offset;
    st.running_offset = static_cast<int64_t>(static_cast<uint64_t>(prev) + static_cast<uint64_t>(delta));
    ZELK_TRY(offset, checked_offset(prev, delta, st.profile.size()));
    TemplateView t{st.profile.data(), nullptr, st.profile.size()};
    uint64_t copy = 0;
    ZELK_TRY(read, build_aligned(s, t, offset, "novel underrun", copy));
    profile_absorb(st.profile, offset, read, copy);
    return read;
}

void clustered_novel(ClusterState& st, const std::string& read) {
    st.profile = profile_from_sequence({reinterpret_cast<const uint8_t*>(read.data()), read.size()});
    st.running_offset = 0;
}

}  // namespace reorder_detail

}  // namespace zelk
