// rANS decoder: stream checks, table building and the scalar loops.
//
// Each of the 32 lanes holds a state x. To decode a byte, the low 12 bits of
// x pick a slot of the 4096-slot table, which names the symbol s; then
// x = freq[s] * (x >> 12) + slot - cum[s], and while x < 0x10000 the next
// 16-bit word is shifted in. Byte i uses lane i mod 32, so consecutive bytes
// are independent and words are taken strictly in byte order. Order 1 picks
// the table by the previous output byte. Order-0 streams may instead run the
// AVX2 / AVX-512 group loops, which take one word per renormalising lane.
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "rans/rans.h"
#include "rans/rans_internal.h"

namespace zelk {

namespace {

using rans_detail::build_slot_table;

constexpr size_t kHeaderLen = 9;
constexpr size_t kTableLen = 512;
constexpr size_t kStatesLen = 4 * RANS_LANES;
constexpr size_t kBitmapLen = 32;

RansError err(const char* text) { return RansError{text}; }

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load_u32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t load_u64(const uint8_t* p) { return uint64_t{load_u32(p)} | (uint64_t{load_u32(p + 4)} << 32); }

Result<RansFreqTable, RansError> check_table_at(const uint8_t* p) {
    uint16_t freq[256];
    for (int s = 0; s < 256; ++s) freq[s] = load_u16(p + 2 * s);
    return check_freq_table(std::span<const uint16_t, 256>(freq));
}

void load_states(const uint8_t* p, uint32_t* states) {
    for (uint32_t j = 0; j < RANS_LANES; ++j) states[j] = load_u32(p + 4 * j);
}

// The checked scalar order-0 loop over symbols [from, n): renormalises
// while the state is below 0x10000 and fails when words run out. The caller
// picks the message for that ("truncated stream" on the scalar path,
// "truncated renorm stream" for the vector paths).
bool scalar_order0(uint32_t* states, const uint32_t* slots, uint8_t* out, size_t from, size_t n,
                   const uint8_t* stream, size_t len, size_t& pos) {
    size_t p = pos;
    for (size_t i = from; i < n; ++i) {
        uint32_t x = states[i & 31];
        const uint32_t e = slots[x & 0xFFF];
        out[i] = static_cast<uint8_t>(e);
        x = ((e >> 20) + 1) * (x >> 12) + ((e >> 8) & 0xFFF);
        while (x < RANS_LOWER_BOUND) {
            if (len - p < 2) {
                pos = p;
                return false;
            }
            x = (x << 16) | load_u16(stream + p);
            p += 2;
        }
        states[i & 31] = x;
    }
    pos = p;
    return true;
}

// One symbol of a lane whose state is at least 0x10000 before the step: at
// most one word follows, taken without a branch. The caller guarantees two
// readable bytes at p.
inline uint32_t step_normal(uint32_t x, uint32_t e, const uint8_t* stream, size_t& p) {
    x = ((e >> 20) + 1) * (x >> 12) + ((e >> 8) & 0xFFF);
    // All ones when the lane renormalises; masks rather than a conditional,
    // which compilers like to turn back into an unpredictable branch.
    const uint32_t m = 0u - static_cast<uint32_t>(x < RANS_LOWER_BOUND);
    const uint32_t w = load_u16(stream + p);
    x = (x << (m & 16)) | (w & m);
    p += m & 2;
    return x;
}

// Whole groups of 32 symbols without branches on renormalisation, while a
// group's 32 possible words are surely present. Only for states that start
// at or above 0x10000: they then stay there, and one word per symbol is
// exactly what the checked loop would take. Returns the symbols done.
size_t scalar_order0_groups(uint32_t* states, const uint32_t* slots, uint8_t* out, size_t n, const uint8_t* stream,
                            size_t len, size_t& pos) {
    size_t p = pos;
    size_t i = 0;
    for (; i + 32 <= n && len - p >= 64; i += 32) {
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t x = states[j];
            const uint32_t e = slots[x & 0xFFF];
            out[i + j] = static_cast<uint8_t>(e);
            states[j] = step_normal(x, e, stream, p);
        }
    }
    pos = p;
    return i;
}

bool states_normal(const uint32_t* states) {
    uint32_t low = 0;
    for (uint32_t j = 0; j < RANS_LANES; ++j) low |= states[j] < RANS_LOWER_BOUND;
    return low == 0;
}

Result<std::vector<uint8_t>, RansError> decode_order0(RansKernel kernel, const uint8_t* data, size_t len, uint64_t n) {
    if (len < kHeaderLen + kTableLen) return make_err(err("truncated stream"));
    ZELK_TRY(table, check_table_at(data + kHeaderLen));
    if (len < kHeaderLen + kTableLen + kStatesLen) return make_err(err("truncated stream"));
    uint32_t states[RANS_LANES];
    load_states(data + kHeaderLen + kTableLen, states);
    ZELK_TRY(out, rans_alloc_output(n));
    uint32_t slots[4096];
    build_slot_table(table, slots);
    size_t pos = kHeaderLen + kTableLen + kStatesLen;

    // A stored state below 0x10000 (never written by the encoder) may need
    // several words for one symbol, which the group loops do not take. Such
    // streams run the scalar loop, with the vector paths' message, so that
    // every kernel gives the same bytes on every input.
    if (kernel != RansKernel::Scalar && states_normal(states)) {
        const size_t groups = static_cast<size_t>(n >> 5);
        const bool ok = kernel == RansKernel::Avx512
                            ? rans_detail::rans_decode_groups_avx512(states, slots, out.data(), data, len, &pos, groups)
                            : rans_detail::rans_decode_groups_avx2(states, slots, out.data(), data, len, &pos, groups);
        if (!ok || !scalar_order0(states, slots, out.data(), groups * 32, n, data, len, pos))
            return make_err(err("truncated renorm stream"));
        return out;
    }
    const size_t done = states_normal(states) ? scalar_order0_groups(states, slots, out.data(), n, data, len, pos) : 0;
    if (!scalar_order0(states, slots, out.data(), done, n, data, len, pos))
        return make_err(err(kernel == RansKernel::Scalar ? "truncated stream" : "truncated renorm stream"));
    return out;
}

// Order 1 renames the byte values: contexts with a table get codes 0..m-1
// (in increasing order), the other values m..255. A context's slot table
// holds the code of each slot's symbol, so the table of the next byte starts
// at code << 12 and the chain from one byte to the next is a single byte
// load from small tables (4 KiB per context). Frequency and start per
// (context, code) sit beside it, off that chain.
Result<std::vector<uint8_t>, RansError> decode_order1(const uint8_t* data, size_t len, uint64_t n) {
    if (len < kHeaderLen + kBitmapLen) return make_err(err("truncated stream"));
    const uint8_t* bitmap = data + kHeaderLen;
    size_t pos = kHeaderLen + kBitmapLen;
    uint8_t code_of[256];
    uint8_t sym_of[256];
    uint32_t m = 0;
    for (uint32_t c = 0; c < 256; ++c)
        if ((bitmap[c >> 3] >> (c & 7)) & 1) sym_of[m] = static_cast<uint8_t>(c), code_of[c] = static_cast<uint8_t>(m++);
    for (uint32_t c = 0, k = m; c < 256; ++c)
        if (!((bitmap[c >> 3] >> (c & 7)) & 1)) sym_of[k] = static_cast<uint8_t>(c), code_of[c] = static_cast<uint8_t>(k++);

    // Check every table first, in order, so that nothing is reserved for
    // tables the stream does not hold; then build them from the same bytes.
    const size_t tables_at = pos;
    for (uint32_t k = 0; k < m; ++k) {
        if (len - pos < kTableLen) return make_err(err("truncated stream"));
        ZELK_TRY(checked, check_table_at(data + pos));
        (void)checked;
        pos += kTableLen;
    }
    std::unique_ptr<uint8_t[]> slot_code;
    std::unique_ptr<uint32_t[]> freq_cum;
    if (m) {
        slot_code.reset(new uint8_t[size_t{m} * 4096]);
        freq_cum.reset(new uint32_t[size_t{m} * 256]);
    }
    for (uint32_t k = 0; k < m; ++k) {
        const uint8_t* t = data + tables_at + size_t{k} * kTableLen;
        uint8_t* sc = slot_code.get() + size_t{k} * 4096;
        uint32_t* fc = freq_cum.get() + size_t{k} * 256;
        uint32_t cum = 0;
        for (uint32_t sym = 0; sym < 256; ++sym) {
            const uint32_t f = load_u16(t + 2 * sym);
            fc[code_of[sym]] = f | (cum << 16);
            std::memset(sc + cum, code_of[sym], f);
            cum += f;
        }
    }
    if (len - pos < kStatesLen) return make_err(err("truncated stream"));
    uint32_t states[RANS_LANES];
    load_states(data + pos, states);
    pos += kStatesLen;
    ZELK_TRY(out, rans_alloc_output(n));

    const uint8_t* sc = slot_code.get();
    const uint32_t* fc = freq_cum.get();
    uint8_t* o = out.data();
    uint32_t cur = code_of[0];
    size_t i = 0;
    if (states_normal(states)) {
        for (; i + 32 <= n && len - pos >= 64; i += 32) {
            for (uint32_t j = 0; j < 32; ++j) {
                if (cur >= m) return make_err(err("symbol references absent context"));
                uint32_t x = states[j];
                const uint32_t slot = x & 0xFFF;
                const uint32_t code = sc[(cur << 12) | slot];
                o[i + j] = sym_of[code];
                const uint32_t f = fc[(cur << 8) | code];
                x = (f & 0xFFFF) * (x >> 12) + slot - (f >> 16);
                const uint32_t mask = 0u - static_cast<uint32_t>(x < RANS_LOWER_BOUND);
                x = (x << (mask & 16)) | (load_u16(data + pos) & mask);
                pos += mask & 2;
                states[j] = x;
                cur = code;
            }
        }
    }
    for (; i < n; ++i) {
        if (cur >= m) return make_err(err("symbol references absent context"));
        uint32_t x = states[i & 31];
        const uint32_t slot = x & 0xFFF;
        const uint32_t code = sc[(cur << 12) | slot];
        o[i] = sym_of[code];
        const uint32_t f = fc[(cur << 8) | code];
        x = (f & 0xFFFF) * (x >> 12) + slot - (f >> 16);
        while (x < RANS_LOWER_BOUND) {
            if (len - pos < 2) return make_err(err("truncated stream"));
            x = (x << 16) | load_u16(data + pos);
            pos += 2;
        }
        states[i & 31] = x;
        cur = code;
    }
    return out;
}

}  // namespace

namespace rans_detail {

void build_slot_table(const RansFreqTable& t, uint32_t* entry) {
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t f = t.freq[s];
        if (f == 0) continue;
        const uint32_t base = ((f - 1) << 20) | s;
        const uint32_t c = t.cum[s];
        for (uint32_t k = 0; k < f; ++k) entry[c + k] = base | (k << 8);
    }
}

}  // namespace rans_detail

Result<RansFreqTable, RansError> check_freq_table(std::span<const uint16_t, 256> freq) {
    uint32_t sum = 0;
    for (int s = 0; s < 256; ++s) {
        sum += freq[s];
        if (sum > TOTFREQ) return make_err(err("rANS freq table exceeds TOTFREQ"));
    }
    if (sum < TOTFREQ) return make_err(err("rANS freq table does not sum to TOTFREQ"));
    RansFreqTable t;
    uint32_t c = 0;
    for (int s = 0; s < 256; ++s) {
        t.freq[s] = freq[s];
        t.cum[s] = static_cast<uint16_t>(c);
        std::memset(t.slot2sym + c, s, freq[s]);
        c += freq[s];
    }
    t.cum[256] = static_cast<uint16_t>(c);
    return t;
}

Result<std::vector<uint8_t>, RansError> rans_alloc_output(uint64_t n) {
    std::vector<uint8_t> out;
    if (n > out.max_size() || n > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return make_err(err("rANS output length too large to allocate"));
    try {
        out.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return make_err(err("rANS output length too large to allocate"));
    } catch (const std::length_error&) {
        return make_err(err("rANS output length too large to allocate"));
    }
    return out;
}

bool rans_kernel_supported(RansKernel k) {
    switch (k) {
        case RansKernel::Scalar:
            return true;
        case RansKernel::Avx2:
            return rans_detail::cpu_features().avx2;
        case RansKernel::Avx512:
            return rans_detail::cpu_features().avx512;
    }
    return false;
}

RansKernel rans_selected_kernel() {
    const auto& f = rans_detail::cpu_features();
    if (f.avx512) return RansKernel::Avx512;
    if (f.avx2) return RansKernel::Avx2;
    return RansKernel::Scalar;
}

const char* rans_kernel_name(RansKernel k) {
    switch (k) {
        case RansKernel::Scalar:
            return "scalar";
        case RansKernel::Avx2:
            return "avx2";
        case RansKernel::Avx512:
            return "avx512";
    }
    return "?";
}

Result<std::vector<uint8_t>, RansError> rans_decode_with_kernel(RansKernel k, const uint8_t* data, size_t len,
                                                                uint64_t max_len) {
    if (len == 0) return make_err(err("truncated stream"));
    uint64_t n = 0;
    if (len >= kHeaderLen) {
        n = load_u64(data + 1);
        if (n > max_len) return make_err(err("rANS output length exceeds caller bound"));
    }
    if (len < kHeaderLen) return make_err(err("truncated stream"));
    if (n == 0) return std::vector<uint8_t>();
    if (!rans_kernel_supported(k)) k = RansKernel::Scalar;
    switch (data[0]) {
        case 0:
            return decode_order0(k, data, len, n);
        case 1:
            return decode_order1(data, len, n);
        default:
            return make_err(err("unknown order tag"));
    }
}

Result<std::vector<uint8_t>, RansError> rans_decode(const uint8_t* data, size_t len, uint64_t max_len) {
    return rans_decode_with_kernel(rans_selected_kernel(), data, len, max_len);
}

}  // namespace zelk
