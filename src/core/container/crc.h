// CRC-32C (Castagnoli), the checksum of every stored structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk {

// CRC of one contiguous byte range; 0 for an empty range.
uint32_t crc32c(const uint8_t* data, size_t len);

// CRC of A followed by B, from crc(A), crc(B) and len(B). Pure arithmetic.
uint32_t crc32c_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

}  // namespace zelk
