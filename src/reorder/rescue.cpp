// Version-3 read blocks (rescue): every novel read opens a contig of its own,
// and an aligned read may return to any earlier contig through a
// back-reference (0 = the newest), so reads that a clustered block would
// have lost to a closed cluster are rescued onto the contig they belong to.
// Each contig keeps its own consensus profile and the offset of the last
// read placed on it; offsets are coded as differences from that.
#include "reorder/reorder_internal.h"

namespace zelk::reorder_detail {

ReorderResult<std::string> rescue_aligned(ReadStreams& s, RescueState& st) {
    ZELK_TRY(k, next_plain(s.selectors));
    if (k >= st.contigs.size()) return make_err(malformed("contig back-reference out of range"));
    RescueContig& contig = st.contigs[st.contigs.size() - 1 - k];
    ZELK_TRY(delta, next_signed(s.offsets));
    ZELK_TRY(offset, checked_offset(static_cast<int64_t>(contig.last_offset), delta, contig.profile.size()));
    TemplateView t{contig.profile.data(), nullptr, contig.profile.size()};
    uint64_t copy = 0;
    ZELK_TRY(read, build_aligned(s, t, offset, "novel underrun", copy));
    profile_absorb(contig.profile, offset, read, copy);
    contig.last_offset = offset;
    return read;
}

void rescue_novel(RescueState& st, const std::string& read) {
    st.contigs.push_back(
        {profile_from_sequence({reinterpret_cast<const uint8_t*>(read.data()), read.size()}), 0});
}

}  // namespace zelk::reorder_detail
