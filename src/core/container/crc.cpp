// CRC-32C: reflected polynomial 0x82F63B78, register preset and final XOR
// 0xFFFFFFFF. One 256-entry table; the byte loop runs two bytes per step.
//
// crc32c_combine is zlib's GF(2) method: the CRC of A||B equals the CRC of A
// pushed through len(B) zero bytes, XOR the CRC of B. Pushing zeros is a
// linear operator on the 32-bit register; squaring the one-zero-bit operator
// repeatedly gives the operators for 2^k zero bytes, applied per set bit of
// len(B).
#include "core/container/crc.h"

#include <array>

namespace zelk {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0xF26B8303u && kTable[128] == 0x82F63B78u);

uint32_t gf2_times(const uint32_t* mat, uint32_t vec) {
    uint32_t sum = 0;
    for (int i = 0; vec; ++i, vec >>= 1)
        if (vec & 1) sum ^= mat[i];
    return sum;
}

void gf2_square(uint32_t* square, const uint32_t* mat) {
    for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t len) {
    uint32_t r = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 2 <= len; i += 2) {
        r = (r >> 8) ^ kTable[(r ^ data[i]) & 0xFF];
        r = (r >> 8) ^ kTable[(r ^ data[i + 1]) & 0xFF];
    }
    if (i < len) r = (r >> 8) ^ kTable[(r ^ data[i]) & 0xFF];
    return r ^ 0xFFFFFFFFu;
}

uint32_t crc32c_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
    if (len2 == 0) return crc1;
    uint32_t even[32];
    uint32_t odd[32];
    odd[0] = kPoly;
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    for (;;) {
        gf2_square(even, odd);
        if (len2 & 1) crc1 = gf2_times(even, crc1);
        len2 >>= 1;
        if (len2 == 0) break;
        gf2_square(odd, even);
        if (len2 & 1) crc1 = gf2_times(odd, crc1);
        len2 >>= 1;
        if (len2 == 0) break;
    }
    return crc1 ^ crc2;
}

}  // namespace zelk
