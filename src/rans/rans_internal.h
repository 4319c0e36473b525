// Internals of the rANS codec shared by the scalar code and the per-ISA
// kernels. The kernel entry points use only plain pointers and integers: the
// ISA-flagged translation units must not instantiate any template or inline
// function that a baseline translation unit also uses (the linker could keep
// the AVX copy for everyone).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rans/rans.h"

namespace zelk::rans_detail {

// Decode slot table, one u32 per slot t of symbol s:
// (freq[s] - 1) << 20 | (t - cum[s]) << 8 | s.
void build_slot_table(const RansFreqTable& t, uint32_t* entry /* 4096 */);

// Vector order-0 group loops. Decode `groups` groups of 32 symbols into
// out[0 .. 32*groups), taking words from stream[*pos ..len). Return false
// when the words run out ("truncated renorm stream"); states and *pos are
// left as after the last group decoded. They take exactly one word per
// renormalising lane, which equals the scalar rule whenever every state
// starts the call at or above 0x10000 (the caller makes sure of that).
bool rans_decode_groups_avx2(uint32_t* states /* 32 */, const uint32_t* slot_table, uint8_t* out,
                             const uint8_t* stream, size_t len, size_t* pos, size_t groups);
bool rans_decode_groups_avx512(uint32_t* states /* 32 */, const uint32_t* slot_table, uint8_t* out,
                               const uint8_t* stream, size_t len, size_t* pos, size_t groups);

// Vector order-0 encoder tables, per symbol with freq f > 0:
// rcp = floor(0xFFFFFFFF / f), packed = f << 12 | cum.
struct RansVecEncTable {
    uint32_t rcp[256];
    uint32_t packed[256];
};

// Encode groups g = groups-1 down to 0 of data (32 bytes each) into the
// states. Words are written downward: each is stored at *wptr - 1 and *wptr
// moves down, so [*wptr, end) is the final word order. The kernels may write
// up to 16 words of scratch below *wptr; the buffer must have that slack.
void rans_encode_groups_avx2(uint32_t* states, const RansVecEncTable* t, const uint8_t* data, size_t groups,
                             uint16_t** wptr);
void rans_encode_groups_avx512(uint32_t* states, const RansVecEncTable* t, const uint8_t* data, size_t groups,
                               uint16_t** wptr);

// Processor features, queried once per process.
struct CpuFeatures {
    bool avx2 = false;    // AVX2 with BMI1, BMI2, LZCNT and OS support for YMM state
    bool avx512 = false;  // AVX-512F and POPCNT on top of the above, with OS support for ZMM state
};
const CpuFeatures& cpu_features();

}  // namespace zelk::rans_detail
