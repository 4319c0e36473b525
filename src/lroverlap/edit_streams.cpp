// Opening of the edit-operation sub-streams, the payload tail, the output
// allocation and its final checks: what both long-read codecs share.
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

LrResult<Unit> read_strings(std::span<const uint8_t> payload, uint64_t& pos,
                            std::initializer_list<StringReader*> readers) {
    for (StringReader* r : readers) {
        ZELK_TRY(bytes, read_rans_substream(payload, pos));
        r->bytes = std::move(bytes);
    }
    return Unit{};
}

LrResult<PayloadTail> read_payload_tail(std::span<const uint8_t> payload, uint64_t& pos) {
    PayloadTail t;
    ZELK_TRY(edits, read_edit_streams(payload, pos));
    ZELK_TRY(literal, read_rans_substream(payload, pos));
    ZELK_TRY(deltas, read_rans_substream(payload, pos));
    ZELK_TRY(exceptions, read_rans_substream(payload, pos));
    t.edits = std::move(edits);
    t.literal = std::move(literal);
    t.deltas = std::move(deltas);
    t.exceptions = std::move(exceptions);
    return t;
}

LrResult<Unit> finish_output(std::span<uint8_t> output, const PayloadTail& tail) {
    if (!tail.edits->counts_match()) return make_err(kMalformed);
    return apply_exceptions(output, tail.deltas, tail.exceptions);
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
