// AVX2 order-0 rANS loops: the 32 lanes as four vectors of 8 states.
//
// Decode, per vector: gather the slot entries of the 8 states, update all 8
// states with one multiply-add, and find the lanes now below 0x10000. Those
// lanes take the next words in lane order: 8 words are loaded and a byte
// shuffle from a table indexed by the 8-bit lane mask puts word rank(k) (the
// rank of lane k among the masked lanes) in lane k and zero in the other
// lanes, before widening to 32 bits. Encode mirrors it: the renormalising
// lanes' low halves are packed, in lane order, into the words just below
// the write pointer.
//
// Built with -mavx2; only plain pointers cross into this file.
#include <immintrin.h>

#include "rans/rans_internal.h"

namespace zelk::rans_detail {

namespace {

struct MaskTables {
    uint8_t expand[256][16];    // decode: u16 lane k <- word rank(k), or 0 when unmasked
    uint32_t compress[256][8];  // encode: position 8 - m + r <- r-th masked lane
    uint8_t count[256];
};

constexpr MaskTables make_mask_tables() {
    MaskTables t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned m = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const bool on = (mask >> k) & 1;
            t.expand[mask][2 * k] = static_cast<uint8_t>(on ? 2 * m : 0x80);
            t.expand[mask][2 * k + 1] = static_cast<uint8_t>(on ? 2 * m + 1 : 0x80);
            if (on) ++m;
        }
        t.count[mask] = static_cast<uint8_t>(m);
        unsigned r = 0;
        for (unsigned k = 0; k < 8; ++k)
            if ((mask >> k) & 1) t.compress[mask][8 - m + r++] = k;
    }
    return t;
}

alignas(64) constexpr MaskTables kMask = make_mask_tables();

// The words of the masked lanes, widened, zero in the other lanes.
inline __m256i lane_words(__m128i words8, unsigned mask) {
    const __m128i ctrl = _mm_load_si128(reinterpret_cast<const __m128i*>(kMask.expand[mask]));
    return _mm256_cvtepu16_epi32(_mm_shuffle_epi8(words8, ctrl));
}

inline __m128i load_words8(const uint8_t* stream, size_t len, size_t pos, unsigned m) {
    if (len - pos >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + pos));
    // Near the end: only the m words needed (the caller checked they exist).
    alignas(16) uint8_t tmp[16] = {};
    for (unsigned k = 0; k < 2 * m; ++k) tmp[k] = stream[pos + k];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
}

}  // namespace

bool rans_decode_groups_avx2(uint32_t* states, const uint32_t* slot_table, uint8_t* out, const uint8_t* stream,
                             size_t len, size_t* ppos, size_t groups) {
    const __m256i m12 = _mm256_set1_epi32(0xFFF);
    const __m256i m8 = _mm256_set1_epi32(0xFF);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sixteen = _mm256_set1_epi32(16);
    const __m256i byte_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int* tab = reinterpret_cast<const int*>(slot_table);
    __m256i x[4];
    for (int v = 0; v < 4; ++v) x[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 8 * v));
    auto store_symbols = [&](const __m256i* sym, uint8_t* dst) {
        // 4 x 8 symbols in the low bytes -> 32 bytes in lane order.
        const __m256i p01 = _mm256_packus_epi32(sym[0], sym[1]);
        const __m256i p23 = _mm256_packus_epi32(sym[2], sym[3]);
        const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p01, p23), byte_order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), b);
    };
    size_t pos = *ppos;
    size_t g = 0;

    // Groups whose 32 possible words are surely present: first the four
    // state updates (independent), then the words in lane order.
    for (; g < groups && len - pos >= 64; ++g) {
        __m256i sym[4], nx[4], low[4];
        unsigned mask[4];
        for (int v = 0; v < 4; ++v) {
            const __m256i e = _mm256_i32gather_epi32(tab, _mm256_and_si256(x[v], m12), 4);
            sym[v] = _mm256_and_si256(e, m8);
            const __m256i f = _mm256_add_epi32(_mm256_srli_epi32(e, 20), one);
            const __m256i off = _mm256_and_si256(_mm256_srli_epi32(e, 8), m12);
            nx[v] = _mm256_add_epi32(_mm256_mullo_epi32(f, _mm256_srli_epi32(x[v], 12)), off);
            low[v] = _mm256_cmpeq_epi32(_mm256_srli_epi32(nx[v], 16), zero);
            mask[v] = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(low[v])));
        }
        for (int v = 0; v < 4; ++v) {
            const __m256i w = lane_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + pos)), mask[v]);
            // x << 16 | word on the masked lanes; the others shift by 0 and OR 0.
            x[v] = _mm256_or_si256(_mm256_sllv_epi32(nx[v], _mm256_and_si256(low[v], sixteen)), w);
            pos += 2 * size_t{kMask.count[mask[v]]};
        }
        store_symbols(sym, out + 32 * g);
    }

    // The last groups, checking the words of each vector.
    bool ok = true;
    for (; g < groups && ok; ++g) {
        __m256i sym[4];
        for (int v = 0; v < 4; ++v) {
            const __m256i e = _mm256_i32gather_epi32(tab, _mm256_and_si256(x[v], m12), 4);
            sym[v] = _mm256_and_si256(e, m8);
            const __m256i f = _mm256_add_epi32(_mm256_srli_epi32(e, 20), one);
            const __m256i off = _mm256_and_si256(_mm256_srli_epi32(e, 8), m12);
            __m256i nx = _mm256_add_epi32(_mm256_mullo_epi32(f, _mm256_srli_epi32(x[v], 12)), off);
            const __m256i low = _mm256_cmpeq_epi32(_mm256_srli_epi32(nx, 16), zero);
            const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(low)));
            const unsigned m = kMask.count[mask];
            if (len - pos < 2 * size_t{m}) {
                ok = false;
                break;
            }
            const __m256i w = lane_words(load_words8(stream, len, pos, m), mask);
            nx = _mm256_or_si256(_mm256_sllv_epi32(nx, _mm256_and_si256(low, sixteen)), w);
            pos += 2 * size_t{m};
            x[v] = nx;
        }
        if (ok) store_symbols(sym, out + 32 * g);
    }
    for (int v = 0; v < 4; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 8 * v), x[v]);
    *ppos = pos;
    return ok;
}

void rans_encode_groups_avx2(uint32_t* states, const RansVecEncTable* t, const uint8_t* data, size_t groups,
                             uint16_t** wptr) {
    const __m256i m12 = _mm256_set1_epi32(0xFFF);
    const __m256i m16 = _mm256_set1_epi32(0xFFFF);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i sixteen = _mm256_set1_epi32(16);
    const int* rcp_tab = reinterpret_cast<const int*>(t->rcp);
    const int* packed_tab = reinterpret_cast<const int*>(t->packed);
    __m256i x[4];
    for (int v = 0; v < 4; ++v) x[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 8 * v));
    uint16_t* w = *wptr;
    for (size_t g = groups; g-- > 0;) {
        for (int v = 3; v >= 0; --v) {
            const __m256i s =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + 32 * g + 8 * v)));
            const __m256i rcp = _mm256_i32gather_epi32(rcp_tab, s, 4);
            const __m256i pk = _mm256_i32gather_epi32(packed_tab, s, 4);
            const __m256i f = _mm256_srli_epi32(pk, 12);
            const __m256i cum = _mm256_and_si256(pk, m12);
            const __m256i fm1 = _mm256_sub_epi32(f, one);
            __m256i xv = x[v];

            // Renormalise: x >= f << 20, i.e. x >> 20 > f - 1 (both below 4096).
            const __m256i rm = _mm256_cmpgt_epi32(_mm256_srli_epi32(xv, 20), fm1);
            const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(rm)));
            // Always stored (no branch on the unpredictable mask): the 8
            // slots below w get the words right-aligned, w moves down by m.
            const __m256i words = _mm256_permutevar8x32_epi32(
                _mm256_and_si256(xv, m16), _mm256_load_si256(reinterpret_cast<const __m256i*>(kMask.compress[mask])));
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(words, words), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w - 8), _mm256_castsi256_si128(p));
            w -= kMask.count[mask];
            xv = _mm256_srlv_epi32(xv, _mm256_and_si256(rm, sixteen));

            // q = x div f from the reciprocal floor(0xFFFFFFFF / f), which is
            // at most one short.
            const __m256i qe = _mm256_srli_epi64(_mm256_mul_epu32(xv, rcp), 32);
            const __m256i qo = _mm256_mul_epu32(_mm256_srli_epi64(xv, 32), _mm256_srli_epi64(rcp, 32));
            __m256i q = _mm256_blend_epi32(qe, qo, 0xAA);
            __m256i r = _mm256_sub_epi32(xv, _mm256_mullo_epi32(q, f));
            const __m256i c = _mm256_cmpgt_epi32(r, fm1);
            q = _mm256_sub_epi32(q, c);
            r = _mm256_sub_epi32(r, _mm256_and_si256(c, f));
            x[v] = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(q, 12), r), cum);
        }
    }
    for (int v = 0; v < 4; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 8 * v), x[v]);
    *wptr = w;
}

}  // namespace zelk::rans_detail
