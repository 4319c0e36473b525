// rANS encoder: frequency normalisation and the scalar loops.
//
// Symbols are encoded from the last to the first, so the decoder, which
// runs forwards, sees them in order. Before a symbol of frequency f goes into
// a lane's state x, x is brought below f << 20 by emitting its low 16 bits
// (at most once, as x < 2^32); then x = (x div f) * 4096 + (x mod f) + cum.
// For f <= 2048 the division is a reciprocal multiply and shift (exact for
// x < 2^31, which renormalisation guarantees); above 2048 a 32-bit
// reciprocal that may be one short, corrected by one compare. Words are
// stored downward from the end of a buffer, so the buffer reads in the order
// the decoder takes them (last emitted first). The order-0 vector loops
// (avx2.cpp, avx512.cpp) encode whole groups of 32 and give the same words
// and states.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "rans/rans.h"
#include "rans/rans_internal.h"

namespace zelk {

static_assert(std::endian::native == std::endian::little, "words are copied as little-endian u16");

namespace {

struct RansEncSymbol {
    uint64_t x_max;
    uint32_t rcp;
    uint32_t rcp_shift;
    uint32_t bias;
    uint32_t cmpl;
    uint32_t freq;
    uint32_t cum;
    uint8_t exact;
};

// For f > 2048 the quotient x div f is not exact with a 31-bit reciprocal
// (x may reach 2^32 - 1). Those symbols keep exact = 1 and, instead of a
// true division, get the reciprocal floor(0xFFFFFFFF / f) with shift 0,
// which is at most one short and corrected by one step; bias = cum and
// cmpl = 4096 - f as for the others. One formula then serves every symbol
// without a branch.
RansEncSymbol make_enc_symbol(uint32_t f, uint32_t cum) {
    RansEncSymbol e{};
    e.x_max = uint64_t{f} << 20;
    e.freq = f;
    e.cum = cum;
    e.cmpl = TOTFREQ - f;
    if (f > 2048) {
        e.exact = 1;
        e.rcp = 0xFFFFFFFFu / f;
        e.rcp_shift = 0;
        e.bias = cum;
        return e;
    }
    if (f < 2) {
        e.rcp = 0xFFFFFFFFu;
        e.rcp_shift = 0;
        e.bias = cum + TOTFREQ - 1;
        return e;
    }
    uint32_t s = 0;
    while ((1u << s) < f) ++s;
    e.rcp = static_cast<uint32_t>(((uint64_t{1} << (31 + s)) + f - 1) / f);
    e.rcp_shift = s - 1;
    e.bias = cum;
    return e;
}

void build_enc_symbols(const RansFreqTable& t, RansEncSymbol* out) {
    for (int s = 0; s < 256; ++s) out[s] = make_enc_symbol(t.freq[s], t.cum[s]);
}

// Renormalise x for symbol e, emitting a word downward at *w.
// The word slot below w is always written and kept only when the lane
// renormalises (masks, not a branch: renormalisation is unpredictable), so
// the buffer needs one spare entry below its lowest word.
inline void enc_put(uint32_t& x, const RansEncSymbol& e, uint16_t*& w) {
    const uint32_t m = 0u - static_cast<uint32_t>(x >= e.x_max);
    w[-1] = static_cast<uint16_t>(x);
    w -= m & 1;
    x >>= m & 16;
    // q = x div f: exact from the 31-bit reciprocal for f <= 2048 (x < 2^31
    // there); one correction step for the exact = 1 symbols.
    uint32_t q = static_cast<uint32_t>((uint64_t{x} * e.rcp) >> 32) >> e.rcp_shift;
    q += e.exact & static_cast<uint32_t>(x - q * e.freq >= e.freq);
    x = x + e.bias + q * e.cmpl;
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Slack below the words for the vector kernels' scratch stores.
constexpr size_t kWordSlack = 32;

void finish_stream(std::vector<uint8_t>& out, const uint32_t* states, const uint16_t* w, const uint16_t* end) {
    for (uint32_t j = 0; j < RANS_LANES; ++j) put_u32(out, states[j]);
    const size_t bytes = static_cast<size_t>(end - w) * 2;
    const size_t at = out.size();
    out.resize(at + bytes);
    if (bytes) std::memcpy(out.data() + at, w, bytes);
}

std::vector<uint8_t> encode_order0(RansKernel kernel, const uint8_t* data, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(9 + 512 + 128 + 2 * n);
    out.push_back(0);
    put_u64(out, n);
    if (n == 0) return out;

    // Four interleaved histograms: runs of one byte would otherwise wait on
    // the previous increment of the same counter.
    uint32_t part[4][256] = {};
    size_t i4 = 0;
    for (; i4 + 4 <= n; i4 += 4) {
        ++part[0][data[i4]];
        ++part[1][data[i4 + 1]];
        ++part[2][data[i4 + 2]];
        ++part[3][data[i4 + 3]];
    }
    for (; i4 < n; ++i4) ++part[0][data[i4]];
    uint32_t counts[256];
    for (int s = 0; s < 256; ++s) counts[s] = part[0][s] + part[1][s] + part[2][s] + part[3][s];
    const RansFreqTable table = normalize_freqs(std::span<const uint32_t, 256>(counts));
    RansEncSymbol syms[256];
    build_enc_symbols(table, syms);
    for (int s = 0; s < 256; ++s) put_u16(out, table.freq[s]);

    uint32_t states[RANS_LANES];
    std::fill(states, states + RANS_LANES, RANS_LOWER_BOUND);
    std::unique_ptr<uint16_t[]> buf(new uint16_t[n + kWordSlack]);
    uint16_t* const end = buf.get() + n + kWordSlack;
    uint16_t* w = end;

    size_t i = n;
    if (kernel != RansKernel::Scalar) {
        // The last n & 31 symbols one by one, then whole groups.
        for (; i > (n & ~size_t{31}); --i) enc_put(states[(i - 1) & 31], syms[data[i - 1]], w);
        rans_detail::RansVecEncTable vt;
        for (int s = 0; s < 256; ++s) {
            const uint32_t f = table.freq[s];
            vt.rcp[s] = f ? 0xFFFFFFFFu / f : 0;
            vt.packed[s] = (f << 12) | table.cum[s];
        }
        if (kernel == RansKernel::Avx512)
            rans_detail::rans_encode_groups_avx512(states, &vt, data, n >> 5, &w);
        else
            rans_detail::rans_encode_groups_avx2(states, &vt, data, n >> 5, &w);
        i = 0;
    }
    for (; i > 0; --i) enc_put(states[(i - 1) & 31], syms[data[i - 1]], w);
    finish_stream(out, states, w, end);
    return out;
}

std::vector<uint8_t> encode_order1(const uint8_t* data, size_t n) {
    std::vector<uint8_t> out;
    out.push_back(1);
    put_u64(out, n);
    if (n == 0) return out;

    // Count rows only for the contexts that occur (small inputs, the names
    // encoder's blocks, see few of them).
    int row_of[256];
    std::fill(row_of, row_of + 256, -1);
    std::vector<std::array<uint32_t, 256>> rows;
    uint8_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        int r = row_of[prev];
        if (r < 0) {
            r = row_of[prev] = static_cast<int>(rows.size());
            rows.emplace_back().fill(0);
        }
        ++rows[r][data[i]];
        prev = data[i];
    }
    uint8_t bitmap[32] = {};
    std::vector<RansEncSymbol> syms(rows.size() * 256);
    for (int p = 0; p < 256; ++p) {
        if (row_of[p] < 0) continue;
        bitmap[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
    }
    out.insert(out.end(), bitmap, bitmap + 32);
    for (int p = 0; p < 256; ++p) {
        if (row_of[p] < 0) continue;
        const RansFreqTable t = normalize_freqs(rows[row_of[p]]);
        build_enc_symbols(t, syms.data() + size_t(row_of[p]) * 256);
        for (int s = 0; s < 256; ++s) put_u16(out, t.freq[s]);
    }

    uint32_t states[RANS_LANES];
    std::fill(states, states + RANS_LANES, RANS_LOWER_BOUND);
    std::unique_ptr<uint16_t[]> buf(new uint16_t[n + 1]);
    uint16_t* const end = buf.get() + n + 1;
    uint16_t* w = end;
    for (size_t i = n; i > 0; --i) {
        const uint8_t p = i >= 2 ? data[i - 2] : 0;
        enc_put(states[(i - 1) & 31], syms[size_t(row_of[p]) * 256 + data[i - 1]], w);
    }
    finish_stream(out, states, w, end);
    return out;
}

}  // namespace

RansFreqTable normalize_freqs(std::span<const uint32_t, 256> counts) {
    RansFreqTable t{};
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    uint32_t f[256] = {};
    if (total != 0) {
        uint64_t sum = 0;
        int d = -1;
        for (int j = 0; j < 256; ++j) {
            if (counts[j] == 0) continue;
            uint64_t v = uint64_t{counts[j]} * TOTFREQ / total;
            if (v == 0) v = 1;
            f[j] = static_cast<uint32_t>(v);
            sum += v;
            if (d < 0 || f[j] > f[d]) d = j;
        }
        if (sum < TOTFREQ) f[d] += static_cast<uint32_t>(TOTFREQ - sum);
        if (sum > TOTFREQ) {
            uint64_t excess = sum - TOTFREQ;
            for (;;) {
                const uint64_t h = std::min<uint64_t>(f[d] - 1, excess);
                f[d] -= static_cast<uint32_t>(h);
                excess -= h;
                if (excess == 0) break;
                // Next donor: the first of the largest frequencies above 1.
                d = -1;
                uint32_t best = 1;
                for (int j = 0; j < 256; ++j)
                    if (f[j] > best) best = f[j], d = j;
                if (d < 0) break;  // cannot happen: at most 256 symbols hold 1
            }
        }
    }
    uint32_t c = 0;
    for (int s = 0; s < 256; ++s) {
        t.freq[s] = static_cast<uint16_t>(f[s]);
        t.cum[s] = static_cast<uint16_t>(c);
        if (f[s]) std::memset(t.slot2sym + c, s, f[s]);
        c += f[s];
    }
    t.cum[256] = static_cast<uint16_t>(c);
    return t;
}

Result<std::vector<uint8_t>, RansError> rans_encode_with_kernel(RansKernel k, const uint8_t* data, size_t n,
                                                                RansOrder order) {
    if (order == RansOrder::Order1) return encode_order1(data, n);
    if (!rans_kernel_supported(k)) k = RansKernel::Scalar;
    return encode_order0(k, data, n);
}

Result<std::vector<uint8_t>, RansError> rans_encode(const uint8_t* data, size_t n, RansOrder order) {
    return rans_encode_with_kernel(rans_selected_kernel(), data, n, order);
}

Result<std::vector<uint8_t>, RansError> rans_encode_smallest(const uint8_t* data, size_t n) {
    ZELK_TRY(o0, rans_encode(data, n, RansOrder::Order0));
    ZELK_TRY(o1, rans_encode(data, n, RansOrder::Order1));
    if (o1.size() < o0.size()) return o1;
    return o0;
}

}  // namespace zelk
