// rANS codec: one byte string as one self-describing stream.
//
// Stream (little-endian): order tag (0 or 1), decoded length n as u64, then
// for n > 0 the frequency table(s) scaled to TOTFREQ = 4096 (order 1: a
// 32-byte bitmap of present contexts and one table per present context, the
// context of byte i being byte i - 1, of byte 0 the value 0), 32 u32 coder
// states (output byte i is coded by lane i mod 32), then the 16-bit
// renormalisation words in the order the decoder takes them.
//
// Order-0 streams decode with an AVX-512F, AVX2 or scalar loop picked once
// per process from CPUID; order 1 is always scalar. Every loop gives the same
// bytes for every stream the encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"

namespace zelk {

inline constexpr uint32_t TOTFREQ = 4096;
inline constexpr uint32_t RANS_LANES = 32;
inline constexpr uint32_t RANS_LOWER_BOUND = 0x10000;

enum class RansOrder : uint8_t { Order0 = 0, Order1 = 1 };

// One context's checked model: freq sums to TOTFREQ; cum[s] is the first slot
// of symbol s (cum[256] = 4096); slot2sym maps each of the 4096 slots to its
// symbol. Symbols of frequency 0 own no slot.
struct RansFreqTable {
    uint16_t freq[256];
    uint16_t cum[257];
    uint8_t slot2sym[4096];
};

// Decodes one whole stream; `data[0..len)` is exactly the stream. `max_len`
// is the largest decoded length the caller accepts, checked before anything
// is allocated. On success the result holds exactly n bytes. Failures are
// RansError with a static text ("truncated stream", "rANS output length
// exceeds caller bound", "unknown order tag", "rANS freq table exceeds
// TOTFREQ", "rANS freq table does not sum to TOTFREQ", "rANS output length
// too large to allocate", "symbol references absent context", and from the
// vector loops "truncated renorm stream"). Never reads outside data[0..len).
// Thread-safe.
Result<std::vector<uint8_t>, RansError> rans_decode(const uint8_t* data, size_t len, uint64_t max_len);
inline Result<std::vector<uint8_t>, RansError> rans_decode(std::span<const uint8_t> data, uint64_t max_len) {
    return rans_decode(data.data(), data.size(), max_len);
}

// Checks one table (sum exactly 4096) and builds cum and slot2sym.
Result<RansFreqTable, RansError> check_freq_table(std::span<const uint16_t, 256> freq);

// n zero bytes, reserved without aborting: "rANS output length too large to
// allocate" when the memory cannot be had.
Result<std::vector<uint8_t>, RansError> rans_alloc_output(uint64_t n);

// Encodes `data[0..n)` as one stream of the given order. Never fails (the
// Result keeps the codec's usual shape).
Result<std::vector<uint8_t>, RansError> rans_encode(const uint8_t* data, size_t n, RansOrder order);
inline Result<std::vector<uint8_t>, RansError> rans_encode(std::span<const uint8_t> data, RansOrder order) {
    return rans_encode(data.data(), data.size(), order);
}

// Encodes order 0 and order 1 and keeps order 1 only when strictly shorter.
Result<std::vector<uint8_t>, RansError> rans_encode_smallest(const uint8_t* data, size_t n);
inline Result<std::vector<uint8_t>, RansError> rans_encode_smallest(std::span<const uint8_t> data) {
    return rans_encode_smallest(data.data(), data.size());
}

// Scales byte counts to frequencies summing to 4096 (all zero for no counts):
// each present symbol gets floor(c * 4096 / total), at least 1; the first
// symbol of the largest frequency absorbs the difference.
RansFreqTable normalize_freqs(std::span<const uint32_t, 256> counts);

// ---- Kernel choice -------------------------------------------------------

enum class RansKernel : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// Whether this processor (and OS) can run the kernel. Scalar always can.
bool rans_kernel_supported(RansKernel k);

// The kernel order-0 streams use: Avx512 with AVX-512F, else Avx2 with AVX2,
// else Scalar. The feature query runs once per process.
RansKernel rans_selected_kernel();

const char* rans_kernel_name(RansKernel k);

// rans_decode / rans_encode with the order-0 loop forced to `k` (tests and
// benchmarks). Precondition: rans_kernel_supported(k); an unsupported kernel
// falls back to the scalar loop. Order-1 streams always use the scalar loop.
Result<std::vector<uint8_t>, RansError> rans_decode_with_kernel(RansKernel k, const uint8_t* data, size_t len,
                                                                uint64_t max_len);
Result<std::vector<uint8_t>, RansError> rans_encode_with_kernel(RansKernel k, const uint8_t* data, size_t n,
                                                                RansOrder order);

}  // namespace zelk
