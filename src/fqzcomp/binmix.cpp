// Binary mixing model of quality modes 3-6.
//
// A quality symbol is coded as `bits` binary decisions, most significant bit
// first, walking a binary tree of nodes 1..stride-1. Each decision mixes three
// adaptive 12-bit probabilities, one from each of three tables whose slot is
// picked by a context key (previous qualities through the quantizers, the
// bases at, after and before the position, the base run length), in the
// logistic domain: P = squash(sum(stretch(p_j) * w_j) >> 16). After the
// decision each weight moves along its input's stretch times the error, and
// each probability moves 1/32 of the way to the outcome.
//
// Probabilities are stored as p - 2048, so the zeroed memory of a pooled
// region already means "every entry 2048". Every slot the decode writes is
// marked in a bitmap, so that clearing the region for the pool, copying a
// warmed model for a chunk and resetting that copy move only those slots.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fqzcomp/quality_internal.h"

namespace zelk::fqz {

namespace {

constexpr size_t kBitmapBytes = (MixModel::SLOTS / 64 * 8 + 63) / 64 * 64;

inline bool test_bit(const uint64_t* bits, uint32_t slot) { return bits[slot >> 6] >> (slot & 63) & 1; }

// Calls f(slot) for every bit set in `words` (n words).
template <typename F>
inline void for_each_bit(const uint64_t* words, size_t n, F&& f) {
    for (size_t i = 0; i < n; ++i) {
        uint64_t w = words[i];
        while (w) {
            f(static_cast<uint32_t>(i * 64 + static_cast<unsigned>(__builtin_ctzll(w))));
            w &= w - 1;
        }
    }
}

constexpr size_t kWords = MixModel::SLOTS / 64;

MixTables build_tables() {
    MixTables t{};
    for (int i = 0; i < 4096; ++i) {
        const double v = std::round(4096.0 / (1.0 + std::exp(-(i - 2048) / 256.0)));
        t.squash[i] = static_cast<uint16_t>(v < 1.0 ? 1.0 : (v > 4095.0 ? 4095.0 : v));
    }
    int i = 0;
    for (int p = 0; p <= 4096; ++p) {
        while (i < 4096 && t.squash[i] < p) ++i;
        t.stretch[p] = static_cast<int16_t>(i < 4096 ? i - 2048 : 2047);
    }
    return t;
}

}  // namespace

const MixTables& mix_tables() {
    static const MixTables tables = build_tables();
    return tables;
}

struct MixAccess {
    static bool allocate(MixModel& m, unsigned bits, const PooledTable* sibling) {
        m.bits_ = bits;
        m.stride_ = 1u << bits;
        const size_t table_bytes = size_t{MixModel::SLOTS} * m.stride_ * 2;
        m.mem_ = PooledTable::take(kBitmapBytes + table_bytes, sibling);
        if (!m.mem_.data()) return false;
        auto* base = static_cast<uint8_t*>(m.mem_.data());
        m.written_ = reinterpret_cast<uint64_t*>(base);
        m.t1_ = reinterpret_cast<uint16_t*>(base + kBitmapBytes);
        m.t2_ = m.t1_ + size_t{MixModel::T1_SLOTS} * m.stride_;
        m.t3_ = m.t2_ + size_t{MixModel::T2_SLOTS} * m.stride_;
        return true;
    }

    static uint16_t* slot_ptr(const MixModel& m, uint32_t slot) { return m.t1_ + size_t{slot} * m.stride_; }

    // Fetches the first `lines` cache lines of the three slots of keys
    // `key2` (T1 uses its low 16 bits) and `key3`. Forced inline: GCC takes
    // a function holding only prefetches for one without effects, and drops
    // the calls to it when it is not inlined first.
    template <unsigned BITS>
    [[gnu::always_inline]] static inline void fetch_slots(const int16_t* t1, const int16_t* t2, const int16_t* t3,
                                                          uint32_t key2, uint32_t key3, uint32_t lines) {
        constexpr uint32_t stride = 1u << BITS;
        const char* p1 = reinterpret_cast<const char*>(t1 + (key2 & 0xFFFFu) * stride);
        const char* p2 = reinterpret_cast<const char*>(t2 + key2 * stride);
        const char* p3 = reinterpret_cast<const char*>(t3 + size_t{MixModel::t3_slot(key3)} * stride);
        for (uint32_t off = 0; off < lines * 64; off += 64) {
            __builtin_prefetch(p1 + off);
            __builtin_prefetch(p2 + off);
            __builtin_prefetch(p3 + off);
        }
    }

    template <unsigned BITS, bool UPDATE>
    static Status run(const MixModel& cm, std::span<const uint32_t> lengths, std::span<const uint8_t> segment,
                      std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                      const QualityQuantizers& quant, std::span<uint8_t> out);
};

std::unique_ptr<MixModel> MixModel::create(unsigned alphabet_size) {
    unsigned bits = 1;
    while ((1u << bits) < alphabet_size) ++bits;
    std::unique_ptr<MixModel> m(new (std::nothrow) MixModel());
    if (!m || !MixAccess::allocate(*m, bits, nullptr)) return nullptr;
    for (auto& level : m->w_)
        for (auto& w : level) w = WEIGHT_INIT;
    (void)mix_tables();
    return m;
}

std::unique_ptr<MixModel> MixModel::clone() const {
    if (source_) return nullptr;  // a copy's slots are partly its source's: not supported
    std::unique_ptr<MixModel> m(new (std::nothrow) MixModel());
    if (!m || !MixAccess::allocate(*m, bits_, &mem_)) return nullptr;  // the copy serves this model's stream
    const size_t slot_bytes = size_t{stride_} * 2;
    for_each_bit(written_, kWords, [&](uint32_t slot) {
        std::memcpy(MixAccess::slot_ptr(*m, slot), MixAccess::slot_ptr(*this, slot), slot_bytes);
    });
    m->source_ = this;
    std::memcpy(m->w_, w_, sizeof(w_));
    return m;
}

void MixModel::reset_to(const MixModel& source) {
    const size_t slot_bytes = size_t{stride_} * 2;
    const uint64_t* const src_written = source.written_;
    for (size_t i = 0; i < kWords; ++i) {
        uint64_t w = written_[i];
        if (!w) continue;
        written_[i] = 0;
        do {
            const uint32_t slot = static_cast<uint32_t>(i * 64 + static_cast<unsigned>(__builtin_ctzll(w)));
            uint16_t* dst = MixAccess::slot_ptr(*this, slot);
            if (test_bit(src_written, slot)) {
                std::memcpy(dst, MixAccess::slot_ptr(source, slot), slot_bytes);
            } else {
                std::memset(dst, 0, slot_bytes);
            }
            w &= w - 1;
        } while (w);
    }
    source_ = &source;
    std::memcpy(w_, source.w_, sizeof(w_));
}

MixModel::~MixModel() {
    if (!written_) return;
    // Back to all zero for the pool: the slots written here and those copied in.
    const size_t slot_bytes = size_t{stride_} * 2;
    const uint64_t* const copied = source_ ? source_->written_ : nullptr;
    for (size_t i = 0; i < kWords; ++i) {
        uint64_t w = written_[i] | (copied ? copied[i] : 0);
        if (!w) continue;
        written_[i] = 0;
        do {
            const uint32_t slot = static_cast<uint32_t>(i * 64 + static_cast<unsigned>(__builtin_ctzll(w)));
            std::memset(MixAccess::slot_ptr(*this, slot), 0, slot_bytes);
            w &= w - 1;
        } while (w);
    }
}

template <unsigned BITS, bool UPDATE>
Status MixAccess::run(const MixModel& cm, std::span<const uint32_t> lengths, std::span<const uint8_t> segment,
                      std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                      const QualityQuantizers& quant, std::span<uint8_t> out) {
    constexpr uint32_t stride = 1u << BITS;
    // Frozen decodes only read the model; the casts below are used only when UPDATE.
    MixModel& m = const_cast<MixModel&>(cm);
    // Entries hold p - 2048: zeroed memory is "every entry 2048".
    int16_t* const t1 = reinterpret_cast<int16_t*>(m.t1_);
    int16_t* const t2 = reinterpret_cast<int16_t*>(m.t2_);
    int16_t* const t3 = reinterpret_cast<int16_t*>(m.t3_);
    uint64_t* const written = m.written_;
    const MixTables& tab = mix_tables();
    const uint16_t* const sq = tab.squash + 2048;  // squash[x + 2048] at sq[x]
    const int16_t* const st = tab.stretch + 2048;   // stretch[p] at st[p - 2048]
    const uint8_t* const q0t = quant.t0.data();
    const uint8_t* const q1t = quant.t1.data();
    const uint8_t* const q2t = quant.t2.data();

    int32_t w[BITS][3];
    for (unsigned l = 0; l < BITS; ++l)
        for (unsigned j = 0; j < 3; ++j) w[l][j] = m.w_[l][j];

    const unsigned a = static_cast<unsigned>(alphabet.size());
    uint8_t sym_byte[stride];
    uint8_t sym_value[stride];
    for (unsigned s = 0; s < stride; ++s) {
        sym_byte[s] = s < a ? alphabet[s] : 0;
        sym_value[s] = static_cast<uint8_t>(sym_byte[s] - alphabet[0]);
    }

    RangeDecoder d(segment);
    uint64_t seq_pos = 0;
    uint64_t out_pos = 0;
    uint8_t* const dst = out.data();
    const uint64_t out_len = out.size();
    const char* failure = nullptr;

    for (const uint32_t len : lengths) {
        if (sequence.size() - seq_pos < len) {
            failure = kSequenceShorter;
            break;
        }
        const uint8_t* const b = sequence.data() + seq_pos;
        seq_pos += len;
        if (len == 0) continue;
        uint32_t q1 = 0, q2 = 0, q3 = 0, run = 0;
        uint32_t prev = 0xFF;
        for (uint32_t k = 0; k < len; ++k) {
            const uint32_t base = b[k];
            run = base == prev ? run + 1 : 1;
            const uint32_t c1 = k + 1 < len ? kBaseCode.code[b[k + 1]] : 0;
            const uint32_t c2 = k + 2 < len ? kBaseCode.code[b[k + 2]] : 0;
            const uint32_t key = (q0t[q1] & 0x3Fu) | (q1t[q2] & 7u) << 6 | uint32_t{kBaseCode.code[base]} << 9 |
                                 c1 << 11 | (run < 7 ? run : 7) << 13;
            const uint32_t key2 = key | uint32_t{kBaseCode.code[prev & 0xFF]} << 16;
            const uint32_t key3 = key2 | c2 << 18 | (q2t[q3] & 3u) << 20;
            const uint32_t base1 = key * stride;
            const uint32_t base2 = key2 * stride;
            const uint32_t base3 = MixModel::t3_slot(key3) * stride;
            int16_t* const e1 = t1 + base1;
            int16_t* const e2 = t2 + base2;
            int16_t* const e3 = t3 + size_t{base3};
            if constexpr (UPDATE) {
                const uint32_t g2 = MixModel::T1_SLOTS + key2;
                const uint32_t g3 = MixModel::T1_SLOTS + MixModel::T2_SLOTS + (base3 >> BITS);
                written[key >> 6] |= uint64_t{1} << (key & 63);
                written[g2 >> 6] |= uint64_t{1} << (g2 & 63);
                written[g3 >> 6] |= uint64_t{1} << (g3 & 63);
            }
            // The lookups miss the caches; the next symbol's slots depend on
            // the symbol being decoded, which most often repeats the previous
            // one, else often returns to the one before. Fetch the slots of
            // both guesses (every cache line of a slot) while this symbol
            // decodes. next_ctx and next_ctx3 are the next symbol's keys but
            // for this symbol's value.
            const bool has_next = k + 1 < len;
            uint32_t next_ctx = 0, next_ctx3 = 0;
            if (has_next) {
                const uint32_t nb = b[k + 1];
                const uint32_t nrun = nb == base ? run + 1 : 1;
                const uint32_t nc1 = k + 2 < len ? kBaseCode.code[b[k + 2]] : 0;
                const uint32_t nc2 = k + 3 < len ? kBaseCode.code[b[k + 3]] : 0;
                next_ctx = uint32_t{kBaseCode.code[nb]} << 9 | nc1 << 11 | (nrun < 7 ? nrun : 7) << 13 |
                           uint32_t{kBaseCode.code[base]} << 16 | (q1t[q1] & 7u) << 6;
                next_ctx3 = nc2 << 18 | (q2t[q2] & 3u) << 20;
                const uint32_t guesses[2] = {q1, q2};
                const unsigned n_guesses = q2 == q1 ? 1 : 2;
                for (unsigned g = 0; g < n_guesses; ++g) {
                    const uint32_t nkey2 = (q0t[guesses[g]] & 0x3Fu) | next_ctx;
                    fetch_slots<BITS>(t1, t2, t3, nkey2, nkey2 | next_ctx3, (stride * 2 + 63) / 64);
                }
            }

            // The decision at each level waits for the one before it; what
            // it needs from the tables does not. Both children's mixed
            // probabilities are computed while the current decision is
            // decoded, so only the range step and a select remain on the
            // chain from one bit to the next. The decided node's inputs are
            // read again for its update (children are other entries than the
            // node updated): fewer values live across a level, fewer spills.
            auto mix = [&](uint32_t n, unsigned l) -> uint32_t {
                const int64_t dot = int64_t{st[e1[n]]} * w[l][0] + int64_t{st[e2[n]]} * w[l][1] +
                                    int64_t{st[e3[n]]} * w[l][2];
                int32_t x = static_cast<int32_t>(dot >> 16);
                x = x < -2047 ? -2047 : (x > 2047 ? 2047 : x);
                return sq[x];  // already within 1..4095
            };
            uint32_t node = 1;
            uint32_t p = mix(1, 0);
#pragma GCC unroll 8
            for (unsigned l = 0; l < BITS; ++l) {
                uint32_t p_child0 = 0, p_child1 = 0;
                if (l + 1 < BITS) {
                    p_child0 = mix(2 * node, l + 1);
                    p_child1 = mix(2 * node + 1, l + 1);
                }
                // Before the last decision two symbols are left: fetch the
                // next symbol's slots for both (the guesses miss often) while
                // the decision decodes.
                if (l == BITS - 1 && has_next) {
                    const uint32_t first = (node - (stride >> 1)) << 1;
                    for (uint32_t c = first; c < first + 2; ++c) {
                        const uint32_t nkey2 = (q0t[sym_value[c]] & 0x3Fu) | next_ctx;
                        fetch_slots<BITS>(t1, t2, t3, nkey2, nkey2 | next_ctx3, 1);
                    }
                }
                const uint32_t q = d.range >> 12;
                const uint32_t split = q * p;
                const uint32_t bit = (d.code - d.low) < split ? 1u : 0u;
                if (bit) {
                    d.range = split;
                } else {
                    d.low += split;
                    d.range = (4096 - p) * q;
                }
                d.normalize();

                if constexpr (UPDATE) {
                    const int32_t t = bit ? 4096 : 0;
                    const int32_t err = t - static_cast<int32_t>(p);
                    const int32_t v1 = e1[node], v2 = e2[node], v3 = e3[node];
                    // Weights wrap as 32-bit values; no signed overflow.
                    w[l][0] = static_cast<int32_t>(static_cast<uint32_t>(w[l][0]) +
                                                   static_cast<uint32_t>((st[v1] * err) >> 11));
                    w[l][1] = static_cast<int32_t>(static_cast<uint32_t>(w[l][1]) +
                                                   static_cast<uint32_t>((st[v2] * err) >> 11));
                    w[l][2] = static_cast<int32_t>(static_cast<uint32_t>(w[l][2]) +
                                                   static_cast<uint32_t>((st[v3] * err) >> 11));
                    // p + ((t - p) >> 5), kept as p - 2048.
                    e1[node] = static_cast<int16_t>(v1 + ((t - 2048 - v1) >> 5));
                    e2[node] = static_cast<int16_t>(v2 + ((t - 2048 - v2) >> 5));
                    e3[node] = static_cast<int16_t>(v3 + ((t - 2048 - v3) >> 5));
                }
                node = 2 * node + bit;
                p = bit ? p_child1 : p_child0;
            }
            const uint32_t sym = node - stride;
            if (sym >= a) {
                failure = kSymbolOutsideAlphabet;
                break;
            }
            if (out_pos >= out_len) {
                failure = kOutputTooShort;
                break;
            }
            dst[out_pos++] = sym_byte[sym];
            q3 = q2;
            q2 = q1;
            q1 = sym_value[sym];
            prev = base;
        }
        if (failure) break;
    }
    if constexpr (UPDATE) {
        for (unsigned l = 0; l < BITS; ++l)
            for (unsigned j = 0; j < 3; ++j) m.w_[l][j] = w[l][j];
    }
    if (failure) return make_err(QualityError::malformed(failure));
    return Unit{};
}

namespace {

template <bool UPDATE>
Status dispatch(const MixModel& m, std::span<const uint32_t> lengths, std::span<const uint8_t> segment,
                std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet, const QualityQuantizers& quant,
                std::span<uint8_t> out) {
    switch (m.bits()) {
        case 1: return MixAccess::run<1, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        case 2: return MixAccess::run<2, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        case 3: return MixAccess::run<3, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        case 4: return MixAccess::run<4, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        case 5: return MixAccess::run<5, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        case 6: return MixAccess::run<6, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
        default: return MixAccess::run<7, UPDATE>(m, lengths, segment, sequence, alphabet, quant, out);
    }
}

}  // namespace

Status mix_decode_reads(MixModel& model, std::span<const uint32_t> lengths, std::span<const uint8_t> segment,
                        std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                        const QualityQuantizers& quant, std::span<uint8_t> out) {
    return dispatch<true>(model, lengths, segment, sequence, alphabet, quant, out);
}

Status mix_decode_reads_frozen(const MixModel& model, std::span<const uint32_t> lengths,
                               std::span<const uint8_t> segment, std::span<const uint8_t> sequence,
                               std::span<const uint8_t> alphabet, const QualityQuantizers& quant,
                               std::span<uint8_t> out) {
    return dispatch<false>(model, lengths, segment, sequence, alphabet, quant, out);
}

Status decode_quality_mix(std::span<const uint32_t> lengths, std::span<const uint8_t> payload,
                          std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                          const QualityQuantizers& quant, std::span<uint8_t> out) {
    if (out.empty()) return Unit{};  // every read is empty: nothing to decode
    auto model = MixModel::create(static_cast<unsigned>(alphabet.size()));
    if (!model) return make_err(QualityError::malformed("quality model too large to allocate"));
    return mix_decode_reads(*model, lengths, payload, sequence, alphabet, quant, out);
}

}  // namespace zelk::fqz
