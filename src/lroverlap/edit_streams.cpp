// Opening of the edit-operation sub-streams and the output allocation that
// both long-read codecs share.
#include <new>
#include <stdexcept>

#include "lroverlap/lroverlap_internal.h"

namespace zelk::lro {

LrResult<std::unique_ptr<EditStreams>> read_edit_streams(std::span<const uint8_t> payload, uint64_t& pos) {
    auto e = std::make_unique<EditStreams>();
    ZELK_TRY(ops, open_range_substream(payload, pos));
    ZELK_TRY(matches, read_rans_substream(payload, pos));
    ZELK_TRY(subs, open_range_substream(payload, pos));
    ZELK_TRY(ins, open_range_substream(payload, pos));
    ZELK_TRY(indels, read_rans_substream(payload, pos));
    e->declared_ops = ops.first;
    e->ops_dec = ops.second;
    e->match_lengths.bytes = std::move(matches);
    e->declared_subs = subs.first;
    e->sub_dec = subs.second;
    e->declared_ins = ins.first;
    e->ins_dec = ins.second;
    e->indel_lengths.bytes = std::move(indels);
    return e;
}

LrResult<std::vector<uint8_t>> alloc_output(uint64_t total) {
    // The total is already bounded by the payload length; what remains is a
    // request the system cannot meet, which must not escape as an exception.
    if (total > SIZE_MAX) return make_err(kMalformed);
    try {
        return std::vector<uint8_t>(static_cast<size_t>(total), 0);
    } catch (const std::bad_alloc&) {
        return make_err(kMalformed);
    } catch (const std::length_error&) {
        return make_err(kMalformed);
    }
}

}  // namespace zelk::lro
