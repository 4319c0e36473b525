// reflzma: the LZMA decoding algorithm with lc = 8, lp = 0, pb = 0 and no end
// marker, on the carry-less range decoder.
//
// Each step decodes one adaptive bit "is-match" for the state: 0 is a
// literal, coded as 8 bits through a binary tree chosen by the previous byte
// (right after a match the tree also follows the bits of the byte one rep0
// back, until the first differing bit). 1 is a match: a simple match (new
// distance from a 6-bit slot, then reverse-tree, direct and align bits), a
// short rep (one byte at rep0), or a rep match at one of the four last
// distances, which then moves to the front. The 12-state machine records
// what the last few steps were and selects the is-* probabilities.
//
// Probabilities are 11-bit. A bit narrows with r = range >> 11: bit 0 keeps
// r * p, bit 1 keeps (2048 - p) * r above it. Comparing code - low with
// r * p decides the bit without the division of the textbook form
// ((code - low) / r < p holds exactly when code - low < r * p).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "range/range_coder.h"
#include "seq/sequence.h"

namespace zelk {

namespace {

constexpr uint16_t kProbInit = 1024;
constexpr unsigned kStates = 12;
constexpr unsigned kLiteralCoderSize = 0x300;

struct LenModel {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[8];
    uint16_t mid[8];
    uint16_t high[256];
};

LenModel reflzma_len_model_new() {
    LenModel m;
    m.choice = kProbInit;
    m.choice2 = kProbInit;
    std::fill(std::begin(m.low), std::end(m.low), kProbInit);
    std::fill(std::begin(m.mid), std::end(m.mid), kProbInit);
    std::fill(std::begin(m.high), std::end(m.high), kProbInit);
    return m;
}

// One adaptive bit.
inline unsigned reflzma_decode_bit(RangeDecoder& rc, uint16_t& p) {
    const uint32_t r = rc.range >> 11;
    const uint32_t bound = r * p;
    unsigned bit;
    if (rc.code - rc.low < bound) {
        rc.range = bound;
        p = static_cast<uint16_t>(p + ((2048u - p) >> 5));
        bit = 0;
    } else {
        rc.low += bound;
        rc.range = (2048u - p) * r;
        p = static_cast<uint16_t>(p - (p >> 5));
        bit = 1;
    }
    rc.normalize();
    return bit;
}

inline unsigned decode_direct_bit(RangeDecoder& rc) {
    const uint32_t r = rc.range >> 1;
    unsigned bit = 0;
    if (rc.code - rc.low >= r) {
        rc.low += r;
        bit = 1;
    }
    rc.range = r;
    rc.normalize();
    return bit;
}

inline uint32_t bit_tree(RangeDecoder& rc, uint16_t* t, unsigned bits) {
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) m = 2 * m + reflzma_decode_bit(rc, t[m]);
    return m - (1u << bits);
}

inline uint32_t reverse_bit_tree(RangeDecoder& rc, uint16_t* t, unsigned bits) {
    uint32_t m = 1, v = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned x = reflzma_decode_bit(rc, t[m]);
        m = 2 * m + x;
        v |= x << i;
    }
    return v;
}

inline uint32_t reflzma_decode_len(RangeDecoder& rc, LenModel& m) {
    if (reflzma_decode_bit(rc, m.choice) == 0) return 2 + bit_tree(rc, m.low, 3);
    if (reflzma_decode_bit(rc, m.choice2) == 0) return 10 + bit_tree(rc, m.mid, 3);
    return 18 + bit_tree(rc, m.high, 8);
}

// All probabilities of one call. The literal coders dominate (384 KiB).
struct Models {
    uint16_t is_match[kStates];
    uint16_t is_rep[kStates];
    uint16_t is_rep_g0[kStates];
    uint16_t is_rep0_long[kStates];
    uint16_t is_rep_g1[kStates];
    uint16_t is_rep_g2[kStates];
    uint16_t dist_slot[4][64];
    // Slot s in 4..13 owns 2^((s >> 1) - 1) probabilities, laid out in order.
    uint16_t special[124];
    uint16_t align[16];
    LenModel match_len;
    LenModel rep_len;
    uint16_t literal[256 * kLiteralCoderSize];

    void reset() {
        auto fill = [](auto& arr) { std::fill(std::begin(arr), std::end(arr), kProbInit); };
        fill(is_match);
        fill(is_rep);
        fill(is_rep_g0);
        fill(is_rep0_long);
        fill(is_rep_g1);
        fill(is_rep_g2);
        for (auto& t : dist_slot) fill(t);
        fill(special);
        fill(align);
        match_len = reflzma_len_model_new();
        rep_len = reflzma_len_model_new();
        fill(literal);
    }
};

// Start of slot s's special tree inside Models::special (s in 4..13).
constexpr unsigned special_base(unsigned slot) {
    unsigned base = 0;
    for (unsigned s = 4; s < slot; ++s) base += 1u << ((s >> 1) - 1);
    return base;
}
static_assert(special_base(14) == 124);

uint32_t decode_distance(RangeDecoder& rc, Models& m, uint32_t len) {
    const uint32_t slot = bit_tree(rc, m.dist_slot[std::min<uint32_t>(len - 2, 3)], 6);
    if (slot < 4) return slot;
    const unsigned b = (slot >> 1) - 1;
    uint32_t value = (2u | (slot & 1u)) << b;
    if (slot < 14) {
        // The tree indexes from 1, so entry 0 of each slot's block is unused.
        return value + reverse_bit_tree(rc, m.special + special_base(slot), b);
    }
    uint32_t direct = 0;
    for (unsigned i = 0; i < b - 4; ++i) direct = (direct << 1) | decode_direct_bit(rc);
    return value + (direct << 4) + reverse_bit_tree(rc, m.align, 4);
}

}  // namespace

SeqResult<std::vector<uint8_t>> reflzma_decode(std::span<const uint8_t> input, uint64_t n) {
    std::vector<uint8_t> out;
    if (n == 0) return out;
    if (n > SIZE_MAX) return make_err(SeqError{"reflzma: output too large to allocate"});
    std::unique_ptr<Models> models(new (std::nothrow) Models);
    if (!models) return make_err(SeqError{"reflzma: output too large to allocate"});
    try {
        out.resize(static_cast<size_t>(std::max<uint64_t>(n, 8)));
    } catch (const std::bad_alloc&) {
        return make_err(SeqError{"reflzma: output too large to allocate"});
    }
    Models& m = *models;
    m.reset();

    RangeDecoder rc(input);
    uint8_t* const o = out.data();
    uint64_t pos = 0;
    unsigned state = 0;
    uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;

    while (pos < n) {
        if (reflzma_decode_bit(rc, m.is_match[state]) == 0) {
            uint16_t* coder = m.literal + size_t{pos ? o[pos - 1] : 0u} * kLiteralCoderSize;
            unsigned symbol = 1;
            if (state >= 7) {
                // Only matches lead to states >= 7, and each checked rep0 < pos
                // then; pos has only grown since, so this byte exists.
                unsigned match_byte = o[pos - rep0 - 1];
                for (;;) {
                    const unsigned mb = (match_byte >> 7) & 1;
                    match_byte <<= 1;
                    const unsigned x = reflzma_decode_bit(rc, coder[0x100 + mb * 0x100 + symbol]);
                    symbol = 2 * symbol + x;
                    if (x != mb || symbol >= 0x100) break;
                }
            }
            while (symbol < 0x100) symbol = 2 * symbol + reflzma_decode_bit(rc, coder[symbol]);
            o[pos++] = static_cast<uint8_t>(symbol - 0x100);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        uint32_t len;
        if (reflzma_decode_bit(rc, m.is_rep[state]) == 0) {
            len = reflzma_decode_len(rc, m.match_len);
            const uint32_t value = decode_distance(rc, m, len);
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = value;
            state = state < 7 ? 7 : 10;
        } else if (reflzma_decode_bit(rc, m.is_rep_g0[state]) == 0) {
            if (reflzma_decode_bit(rc, m.is_rep0_long[state]) == 0) {
                len = 1;
                state = state < 7 ? 9 : 11;
            } else {
                len = reflzma_decode_len(rc, m.rep_len);
                state = state < 7 ? 8 : 11;
            }
        } else {
            uint32_t dist;
            if (reflzma_decode_bit(rc, m.is_rep_g1[state]) == 0) {
                dist = rep1;
            } else {
                if (reflzma_decode_bit(rc, m.is_rep_g2[state]) == 0) {
                    dist = rep2;
                } else {
                    dist = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = dist;
            len = reflzma_decode_len(rc, m.rep_len);
            state = state < 7 ? 8 : 11;
        }

        if (rep0 >= pos) return make_err(SeqError{"reflzma: distance past output"});
        if (len > n - pos) return make_err(SeqError{"reflzma: match past end"});
        const uint64_t dist = uint64_t{rep0} + 1;
        uint8_t* dst = o + pos;
        const uint8_t* src = dst - dist;
        if (dist >= len) {
            std::memcpy(dst, src, len);
        } else {
            for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];  // overlapping: the run repeats
        }
        pos += len;
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace zelk
