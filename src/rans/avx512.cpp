// AVX-512F order-0 rANS loops: the 32 lanes as two vectors of 16 states.
//
// Decode, per vector: gather the slot entries, update the 16 states with
// one multiply-add, compare into a lane mask, and expand the next words
// (loaded as 16 u16, widened) onto the masked lanes in lane order. Encode
// compresses the renormalising lanes' low halves and stores them, narrowed
// to 16 bits under a mask, just below the write pointer.
//
// Built with -mavx512f; uses AVX-512F instructions only (no BW/VL), since
// AVX-512F is the one AVX-512 feature tested, plus POPCNT for mask counts.
#include <immintrin.h>

#include "rans/rans_internal.h"

namespace zelk::rans_detail {

namespace {

// POPCNT is enabled for this file's functions only; every AVX-512F processor
// has it and the kernel is offered only when CPUID reports it.
__attribute__((target("popcnt"))) inline unsigned pop16(__mmask16 k) { return static_cast<unsigned>(__builtin_popcount(k)); }

inline __m512i load_words16(const uint8_t* stream, size_t len, size_t pos, unsigned m) {
    if (len - pos >= 32)
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stream + pos)));
    // Near the end: only the m words needed (the caller checked they exist).
    alignas(32) uint8_t tmp[32] = {};
    for (unsigned k = 0; k < 2 * m; ++k) tmp[k] = stream[pos + k];
    return _mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(tmp)));
}

}  // namespace

__attribute__((target("popcnt"))) bool rans_decode_groups_avx512(uint32_t* states, const uint32_t* slot_table, uint8_t* out, const uint8_t* stream,
                               size_t len, size_t* ppos, size_t groups) {
    const __m512i m12 = _mm512_set1_epi32(0xFFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i lower = _mm512_set1_epi32(0x10000);
    __m512i x[2];
    for (int v = 0; v < 2; ++v) x[v] = _mm512_loadu_si512(states + 16 * v);
    size_t pos = *ppos;
    size_t g = 0;

    // Groups whose 32 possible words are surely present: both state updates
    // first (independent), then the words in lane order.
    for (; g < groups && len - pos >= 64; ++g) {
        __m512i nx[2];
        __mmask16 k[2];
        for (int v = 0; v < 2; ++v) {
            const __m512i e = _mm512_i32gather_epi32(_mm512_and_si512(x[v], m12), slot_table, 4);
            const __m512i f = _mm512_add_epi32(_mm512_srli_epi32(e, 20), one);
            const __m512i off = _mm512_and_si512(_mm512_srli_epi32(e, 8), m12);
            nx[v] = _mm512_add_epi32(_mm512_mullo_epi32(f, _mm512_srli_epi32(x[v], 12)), off);
            k[v] = _mm512_cmplt_epu32_mask(nx[v], lower);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * g + 16 * v), _mm512_cvtepi32_epi8(e));
        }
        for (int v = 0; v < 2; ++v) {
            const __m512i words =
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stream + pos)));
            const __m512i w = _mm512_maskz_expand_epi32(k[v], words);
            x[v] = _mm512_mask_or_epi32(nx[v], k[v], _mm512_slli_epi32(nx[v], 16), w);
            pos += 2 * size_t{pop16(k[v])};
        }
    }

    // The last groups, checking the words of each vector.
    bool ok = true;
    for (; g < groups && ok; ++g) {
        for (int v = 0; v < 2; ++v) {
            const __m512i e = _mm512_i32gather_epi32(_mm512_and_si512(x[v], m12), slot_table, 4);
            const __m512i f = _mm512_add_epi32(_mm512_srli_epi32(e, 20), one);
            const __m512i off = _mm512_and_si512(_mm512_srli_epi32(e, 8), m12);
            __m512i nx = _mm512_add_epi32(_mm512_mullo_epi32(f, _mm512_srli_epi32(x[v], 12)), off);
            const __mmask16 k = _mm512_cmplt_epu32_mask(nx, lower);
            const unsigned m = pop16(k);
            if (len - pos < 2 * size_t{m}) {
                ok = false;
                break;
            }
            const __m512i w = _mm512_maskz_expand_epi32(k, load_words16(stream, len, pos, m));
            nx = _mm512_mask_or_epi32(nx, k, _mm512_slli_epi32(nx, 16), w);
            pos += 2 * size_t{m};
            x[v] = nx;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * g + 16 * v), _mm512_cvtepi32_epi8(e));
        }
    }
    for (int v = 0; v < 2; ++v) _mm512_storeu_si512(states + 16 * v, x[v]);
    *ppos = pos;
    return ok;
}

__attribute__((target("popcnt"))) void rans_encode_groups_avx512(uint32_t* states, const RansVecEncTable* t, const uint8_t* data, size_t groups,
                               uint16_t** wptr) {
    const __m512i m12 = _mm512_set1_epi32(0xFFF);
    const __m512i one = _mm512_set1_epi32(1);
    __m512i x[2];
    for (int v = 0; v < 2; ++v) x[v] = _mm512_loadu_si512(states + 16 * v);
    uint16_t* w = *wptr;
    for (size_t g = groups; g-- > 0;) {
        for (int v = 1; v >= 0; --v) {
            const __m512i s =
                _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32 * g + 16 * v)));
            const __m512i rcp = _mm512_i32gather_epi32(s, t->rcp, 4);
            const __m512i pk = _mm512_i32gather_epi32(s, t->packed, 4);
            const __m512i f = _mm512_srli_epi32(pk, 12);
            const __m512i cum = _mm512_and_si512(pk, m12);
            __m512i xv = x[v];

            // Renormalise: x >= f << 20, i.e. x >> 20 > f - 1.
            const __mmask16 k = _mm512_cmpgt_epu32_mask(_mm512_srli_epi32(xv, 20), _mm512_sub_epi32(f, one));
            const unsigned m = pop16(k);
            _mm512_mask_cvtepi32_storeu_epi16(w - m, static_cast<__mmask16>((1u << m) - 1),
                                              _mm512_maskz_compress_epi32(k, xv));
            w -= m;
            xv = _mm512_mask_srli_epi32(xv, k, xv, 16);

            // q = x div f from the reciprocal floor(0xFFFFFFFF / f), at most one short.
            const __m512i qe = _mm512_srli_epi64(_mm512_mul_epu32(xv, rcp), 32);
            const __m512i qo = _mm512_mul_epu32(_mm512_srli_epi64(xv, 32), _mm512_srli_epi64(rcp, 32));
            __m512i q = _mm512_mask_blend_epi32(0xAAAA, qe, qo);
            __m512i r = _mm512_sub_epi32(xv, _mm512_mullo_epi32(q, f));
            const __mmask16 c = _mm512_cmpge_epu32_mask(r, f);
            q = _mm512_mask_add_epi32(q, c, q, one);
            r = _mm512_mask_sub_epi32(r, c, r, f);
            x[v] = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(q, 12), r), cum);
        }
    }
    for (int v = 0; v < 2; ++v) _mm512_storeu_si512(states + 16 * v, x[v]);
    *wptr = w;
}

}  // namespace zelk::rans_detail
