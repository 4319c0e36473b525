// Internals of the nucleotide context model shared with its tests.
#pragma once

#include <span>

#include "seq/sequence.h"

namespace zelk::seq_internal {

// The same decode as decode_nucleotide_cm, with every base decoded through
// the generic decode_symbol / model_update of the range coder instead of the
// fused loop. Tests check that both give the same bases for any body.
SeqResult<DecodedSequences> decode_nucleotide_cm_reference(std::span<const uint8_t> stream);

// range / total as the fused loop computes it (a multiply by a tabled
// reciprocal); must equal the integer division for totals 2..8192.
uint32_t range_over_total(uint32_t range, uint32_t total);

}  // namespace zelk::seq_internal
