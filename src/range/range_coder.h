// Carry-less byte-wise range decoder and the adaptive 4- and 5-symbol models.
//
// The decoder keeps the interval [low, low + range) and the coded value
// `code`, all modulo 2^32. A symbol with cumulative start c and frequency f
// out of total T narrows the interval to low += r*c, range = r*f with
// r = range / T. `normalize` shifts a byte out of the interval while the top
// bytes of low and low + range agree; when they differ but the range has
// shrunk to 16 bits or less, the range is cut to end at the next multiple of
// 2^16 above low (so no carry can ever reach bytes already shifted out), and
// a byte is shifted. Bytes past the end of the data read as 0, so the decoder
// never fails: users check their counts and bounds afterwards.
//
// Models start with every frequency 1; a decoded symbol gains 16, and when
// the total passes 8192 every frequency f becomes (f + 1) >> 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelk {

inline constexpr uint32_t RANGE_TOP = 1u << 24;
inline constexpr uint32_t RANGE_BOT = 1u << 16;
inline constexpr uint32_t MODEL_INCREMENT = 16;
inline constexpr uint32_t MODEL_LIMIT = 8192;

// Borrows `data` for its whole life. Fields are public: the quality codec
// and reflzma narrow the interval with their own decision rules and then
// call normalize().
struct RangeDecoder {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    uint64_t pos = 0;  // next byte to shift in; grows past len
    uint32_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint32_t code = 0;

    RangeDecoder() = default;
    // code = the first four bytes big-endian (missing bytes 0); pos = 4.
    RangeDecoder(const uint8_t* d, uint64_t n) : data(d), len(n), pos(4) {
        for (uint64_t i = 0; i < 4; ++i) code = (code << 8) | (i < n ? d[i] : 0u);
    }
    explicit RangeDecoder(std::span<const uint8_t> s) : RangeDecoder(s.data(), s.size()) {}

    // data[pos], or 0 past the end; pos advances either way.
    uint32_t next_byte() {
        const uint32_t b = pos < len ? data[pos] : 0u;
        ++pos;
        return b;
    }

    void normalize() {
        for (;;) {
            if ((low ^ (low + range)) >= RANGE_TOP) {
                if (range > 0xFFFF) return;
                range = (0u - low) & 0xFFFF;
            }
            code = (code << 8) | next_byte();
            low <<= 8;
            range <<= 8;
        }
    }
};

// Fields in this order; fresh state: every freq 1.
struct SymbolModel4 {
    uint16_t freq[4] = {1, 1, 1, 1};
    uint32_t total = 4;
};

struct SymbolModel5 {
    uint32_t total = 5;
    uint16_t freq[5] = {1, 1, 1, 1, 1};
};

// No stored total (10 bytes): kept in large context tables.
struct CompactSymbolModel5 {
    uint16_t freq[5] = {1, 1, 1, 1, 1};
    uint32_t total() const { return uint32_t{freq[0]} + freq[1] + freq[2] + freq[3] + freq[4]; }
};
static_assert(sizeof(CompactSymbolModel5) == 10);

namespace detail {

// Adds 16 to symbol s; halves every frequency (rounding up) when the total
// passes MODEL_LIMIT. Returns the new total.
template <size_t K>
inline uint32_t model_adapt(uint16_t (&f)[K], uint32_t total, unsigned s) {
    f[s] = static_cast<uint16_t>(f[s] + MODEL_INCREMENT);
    total += MODEL_INCREMENT;
    if (total > MODEL_LIMIT) {
        total = 0;
        for (size_t i = 0; i < K; ++i) {
            f[i] = static_cast<uint16_t>((f[i] + 1u) >> 1);
            total += f[i];
        }
    }
    return total;
}

// Finds the symbol of a decode with totals <= 8192 and narrows the interval.
// Only the boundaries of symbols 0..K-2 are tested: v at or beyond the last
// boundary (also v >= total) is the last symbol.
template <size_t K>
inline unsigned range_decode_in(RangeDecoder& d, const uint16_t (&f)[K], uint32_t total) {
    const uint32_t r = d.range / total;
    const uint32_t v = (d.code - d.low) / r;
    uint32_t c = 0;
    unsigned s = 0;
    for (; s + 1 < K; ++s) {
        if (v < c + f[s]) break;
        c += f[s];
    }
    d.low += r * c;
    d.range = r * f[s];
    d.normalize();
    return s;
}

}  // namespace detail

// Decodes one symbol (0..3 or 0..4) and adapts the model.
inline unsigned decode_symbol(SymbolModel4& m, RangeDecoder& d) {
    const unsigned s = detail::range_decode_in(d, m.freq, m.total);
    m.total = detail::model_adapt(m.freq, m.total, s);
    return s;
}
inline unsigned decode_symbol(SymbolModel5& m, RangeDecoder& d) {
    const unsigned s = detail::range_decode_in(d, m.freq, m.total);
    m.total = detail::model_adapt(m.freq, m.total, s);
    return s;
}
inline unsigned decode_symbol(CompactSymbolModel5& m, RangeDecoder& d) {
    const unsigned s = detail::range_decode_in(d, m.freq, m.total());
    detail::model_adapt(m.freq, m.total(), s);
    return s;
}

// Adapts the model by one symbol (s < 5) without decoding.
inline void model_update(CompactSymbolModel5& m, unsigned s) { detail::model_adapt(m.freq, m.total(), s); }
inline void model_update(SymbolModel5& m, unsigned s) { m.total = detail::model_adapt(m.freq, m.total, s); }
inline void model_update(SymbolModel4& m, unsigned s) { m.total = detail::model_adapt(m.freq, m.total, s); }

}  // namespace zelk
