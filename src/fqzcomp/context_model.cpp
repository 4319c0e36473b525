// Quality context model (modes 0 and 1).
//
// Every quality symbol is range-coded with an adaptive frequency table picked
// by a context: the read's three previous quality values plus either the
// position bucket and a count of quality changes (mode 0), or the bases at
// and after the position and the length of the current base run (mode 1).
// One range-coded body covers all reads; the tables adapt across reads.
//
// Speed: tables start zeroed and a table is filled with its fresh counts on
// first use (a zero total cannot occur otherwise). The memory comes from the
// pool of zeroed table regions; the contexts a stream used are listed as
// they are first filled, and only those are cleared when the region goes
// back. The slot
// search walks the counts eight at a time with SSE2 prefix sums instead of
// one compare per slot.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "fqzcomp/quality_internal.h"

namespace zelk::fqz {

namespace {

constexpr unsigned padded(unsigned w) { return (w + 7) / 8 * 8; }

// One context's counts. W logical slots (the last slot is W-1), padded to a
// whole number of 8-count groups with slots that stay 0.
template <unsigned W>
struct CmTable {
    static constexpr unsigned WP = W <= 4 ? 4 : padded(W);
    uint16_t count[WP];
    uint32_t total;  // 0: not yet used
};

// First slot s with v < cum[s+1] (v < total, so one exists); sets cum = cum[s].
template <unsigned W>
inline unsigned find_slot(const CmTable<W>& m, uint32_t v, uint32_t& cum) {
    if constexpr (W == 4) {
        const uint32_t c1 = m.count[0];
        if (v < c1) { cum = 0; return 0; }
        const uint32_t c2 = c1 + m.count[1];
        if (v < c2) { cum = c1; return 1; }
        const uint32_t c3 = c2 + m.count[2];
        if (v < c3) { cum = c2; return 2; }
        cum = c3;
        return 3;
    } else {
        // Cumulative counts stay below 2^13, so 16-bit signed compares are exact.
        const __m128i vv = _mm_set1_epi16(static_cast<int16_t>(v));
        __m128i carry = _mm_setzero_si128();
        for (unsigned g = 0; g < CmTable<W>::WP; g += 8) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.count + g));
            x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
            x = _mm_add_epi16(x, carry);  // x[i] = cum[g+i+1]
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(x, vv)));
            if (mask != 0) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask)) >> 1;
                alignas(16) uint16_t sums[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(sums), x);
                const unsigned s = g + lane;
                cum = sums[lane] - m.count[s];
                return s;
            }
            carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
        }
        cum = m.total - m.count[W - 1];
        return W - 1;
    }
}

template <unsigned W>
inline void adapt(CmTable<W>& m, unsigned s) {
    m.count[s] = static_cast<uint16_t>(m.count[s] + MODEL_INCREMENT);
    m.total += MODEL_INCREMENT;
    if (m.total > MODEL_LIMIT) {
        uint32_t t = 0;
        for (unsigned i = 0; i < CmTable<W>::WP; ++i) {
            m.count[i] = static_cast<uint16_t>((m.count[i] + 1u) >> 1);  // 0 stays 0
            t += m.count[i];
        }
        m.total = t;
    }
}

inline uint32_t pos_bucket(uint32_t pos) {
    if (pos < 16) return pos >> 1;
    const uint32_t b = pos >> 5;
    return 8 | (b < 7 ? b : 7);
}

// The tables of one stream in a pooled region, and the contexts it filled:
// those are cleared (the whole region when they are many) on the way back.
template <unsigned W>
struct CmTables {
    PooledTable mem;
    size_t bytes = 0;
    std::vector<uint32_t> used;
    ~CmTables() {
        auto* tab = static_cast<CmTable<W>*>(mem.data());
        if (!tab) return;
        if (used.size() * sizeof(CmTable<W>) * 4 > bytes) {
            std::memset(tab, 0, bytes);
        } else {
            for (const uint32_t c : used) std::memset(&tab[c], 0, sizeof(CmTable<W>));
        }
    }
};

template <unsigned W, bool Seq>
Status decode_cm(std::span<const uint32_t> lengths, RangeDecoder& rd, std::span<const uint8_t> alphabet,
                 std::span<const uint8_t> sequence, std::vector<uint8_t>& out) {
    const uint32_t contexts = Seq ? QUALITY_CONTEXTS_SEQ : QUALITY_CONTEXTS;
    uint64_t total = 0;
    for (const uint32_t len : lengths) total += len;
    if (total == 0) return Unit{};  // every read is empty: nothing to decode, nothing to check
    CmTables<W> tables;
    tables.bytes = size_t{contexts} * sizeof(CmTable<W>);
    tables.mem = PooledTable::take(tables.bytes);
    if (!tables.mem.data()) return make_err(QualityError::malformed("quality model too large to allocate"));
    tables.used.reserve(4096);
    CmTable<W>* const tab = static_cast<CmTable<W>*>(tables.mem.data());

    const unsigned a = static_cast<unsigned>(alphabet.size());
    uint8_t sym_byte[CmTable<W>::WP];
    uint8_t sym_value[CmTable<W>::WP];
    for (unsigned s = 0; s < CmTable<W>::WP; ++s) {
        sym_byte[s] = s < a ? alphabet[s] : 0;
        sym_value[s] = static_cast<uint8_t>(sym_byte[s] - alphabet[0]);
    }

    // The decoder state lives in locals for the hot loop.
    RangeDecoder d = rd;
    uint64_t seq_pos = 0;
    // Output goes through a small buffer: appending byte by byte to the
    // vector would re-check its capacity for every symbol.
    uint8_t buf[4096];
    size_t nbuf = 0;
    Status result = Unit{};

    for (const uint32_t len : lengths) {
        const uint8_t* b = nullptr;
        if constexpr (Seq) {
            if (sequence.size() - seq_pos < len) {
                result = make_err(QualityError::malformed(kSequenceShorter));
                break;
            }
            b = sequence.data() + seq_pos;
            seq_pos += len;
        }
        if (len == 0) continue;
        uint32_t q1 = 0, q2 = 0, q3 = 0, delta = 0, run = 0;
        uint32_t prev = 0xFF;
        bool failed = false;
        for (uint32_t pos = 0; pos < len; ++pos) {
            uint32_t ctx;
            if constexpr (Seq) {
                const uint32_t base = b[pos];
                run = base == prev ? run + 1 : 1;
                prev = base;
                const uint32_t next = pos + 1 < len ? kBaseCode.code[b[pos + 1]] : 0;
                ctx = ((q1 >> 1) & 0x3F) | ((q2 >> 3) & 7) << 6 | uint32_t{kBaseCode.code[base]} << 9 | next << 11 |
                      (run < 7 ? run : 7) << 13;
            } else {
                ctx = (q1 & 0x3F) | ((q2 >> 2) & 0xF) << 6 | delta << 10 | ((q3 >> 4) & 3) << 12 |
                      pos_bucket(pos) << 14;
            }
            CmTable<W>& m = tab[ctx];
            // The next context depends on the symbol being decoded; qualities
            // mostly repeat, so fetch the table of "same as the previous".
            if (pos + 1 < len) {
                uint32_t nctx;
                if constexpr (Seq) {
                    const uint32_t nb = b[pos + 1];
                    const uint32_t nrun = nb == prev ? run + 1 : 1;
                    const uint32_t nn = pos + 2 < len ? kBaseCode.code[b[pos + 2]] : 0;
                    nctx = ((q1 >> 1) & 0x3F) | ((q1 >> 3) & 7) << 6 | uint32_t{kBaseCode.code[nb]} << 9 | nn << 11 |
                           (nrun < 7 ? nrun : 7) << 13;
                } else {
                    nctx = (q1 & 0x3F) | ((q1 >> 2) & 0xF) << 6 | delta << 10 | ((q2 >> 4) & 3) << 12 |
                           pos_bucket(pos + 1) << 14;
                }
                const char* np = reinterpret_cast<const char*>(tab + nctx);
                __builtin_prefetch(np, 1);
                if constexpr (sizeof(CmTable<W>) > 64) __builtin_prefetch(np + 64, 1);
                if constexpr (sizeof(CmTable<W>) > 128) __builtin_prefetch(np + 128, 1);
            }
            if (__builtin_expect(m.total == 0, 0)) {
                tables.used.push_back(ctx);
                for (unsigned i = 0; i < a; ++i) m.count[i] = 1;
                m.total = a;
            }
            const uint32_t r = d.range / m.total;
            const uint32_t v = (d.code - d.low) / r;
            uint32_t cum;
            unsigned s;
            if (__builtin_expect(v < m.total, 1)) {
                s = find_slot<W>(m, v, cum);
            } else {
                s = W - 1;
                cum = m.total - m.count[W - 1];
            }
            if (__builtin_expect(s >= a, 0)) {
                failed = true;
                break;
            }
            d.low += r * cum;
            d.range = r * m.count[s];
            d.normalize();
            adapt(m, s);

            if (nbuf == sizeof(buf)) {
                out.insert(out.end(), buf, buf + nbuf);
                nbuf = 0;
            }
            buf[nbuf++] = sym_byte[s];
            const uint32_t qv = sym_value[s];
            if (pos > 0 && qv != q1 && delta < 3) ++delta;
            q3 = q2;
            q2 = q1;
            q1 = qv;
        }
        if (failed) {
            result = make_err(QualityError::malformed(kSymbolOutsideAlphabet));
            break;
        }
    }
    out.insert(out.end(), buf, buf + nbuf);
    rd = d;
    return result;
}

template <unsigned W>
Status decode_cm_mode(std::span<const uint32_t> lengths, RangeDecoder& rd, std::span<const uint8_t> alphabet,
                      const std::span<const uint8_t>* sequence, std::vector<uint8_t>& out) {
    if (sequence != nullptr) return decode_cm<W, true>(lengths, rd, alphabet, *sequence, out);
    return decode_cm<W, false>(lengths, rd, alphabet, {}, out);
}

}  // namespace

Status decode_quality_cm(std::span<const uint32_t> lengths, RangeDecoder& rd, std::span<const uint8_t> alphabet,
                         const std::span<const uint8_t>* sequence, std::vector<uint8_t>& out) {
    const size_t a = alphabet.size();
    if (a <= 4) return decode_cm_mode<4>(lengths, rd, alphabet, sequence, out);
    if (a <= 8) return decode_cm_mode<8>(lengths, rd, alphabet, sequence, out);
    if (a <= 16) return decode_cm_mode<16>(lengths, rd, alphabet, sequence, out);
    if (a <= 32) return decode_cm_mode<32>(lengths, rd, alphabet, sequence, out);
    if (a <= 64) return decode_cm_mode<64>(lengths, rd, alphabet, sequence, out);
    return decode_cm_mode<94>(lengths, rd, alphabet, sequence, out);
}

}  // namespace zelk::fqz
