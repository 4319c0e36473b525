// Test-only sequence encoders. The models here are written from the stream
// formats alone; nothing is shared with the decoders but the byte layout.
#include "support/seq_encoders.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "support/range_encoder.h"

namespace zelk::test {

namespace {

// Writes v seven bits at a time, low group first, with the high bit set on every byte but the
// last; for example 300 becomes 0xAC 0x02, and 0 becomes the single byte 0x00.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Prints the reason to stderr and aborts the process, so a test that asks for a layout these
// encoders cannot produce stops at once instead of going on with wrong bytes.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "seq_encoders: %s\n", what);
    std::abort();
}

// ---- Nucleotide context model ---------------------------------------------

// Five frequencies, A C G T N; start at 1, +16 per coded symbol, halved
// (rounding up) when the sum passes 8192.
struct Freq5 {
    // Every count starts at 1, so each of the five symbols, N included, has a nonzero interval
    // before anything is learned.
    uint16_t f[5] = {1, 1, 1, 1, 1};
    uint32_t sum() const { return uint32_t{f[0]} + f[1] + f[2] + f[3] + f[4]; }
    // Adds 16 to the symbol's count and, once the total passes 8192, halves every count rounding
    // up, so no count can fall to zero; for example {8181,1,1,1,1} learning A gives 8197 with
    // total 8201, which halves to {4099,1,1,1,1}.
    void learn(unsigned s) {
        f[s] += 16;
        if (sum() > 8192)
            for (auto& x : f) x = static_cast<uint16_t>((x + 1) / 2);
    }
    // The interval starts at the sum of the counts of lower-numbered symbols; with fresh counts, C
    // is coded as (1, 1, 5).
    void code(RangeEncoder& enc, unsigned s) const {
        uint32_t below = 0;
        for (unsigned i = 0; i < s; ++i) below += f[i];
        enc.encode(below, f[s], sum());
    }
};

// A check of 0 marks a slot never claimed, since every check stored by the encoder has its low bit
// set.
struct Slot {
    uint32_t check = 0;
    Freq5 model;
};

// Every byte other than uppercase A, C, G and T, lowercase included, maps to 4, the same symbol as
// N.
unsigned symbol_of(char b) {
    switch (b) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

}  // namespace

// Writes the parameter bytes, the read count, the length list, the exception list and then the
// range-coded body, in that order.
std::vector<uint8_t> encode_nucleotide_cm(const std::vector<std::string>& reads, const CmOptions& options) {
    uint64_t total = 0;
    for (const auto& r : reads) total += r.size();

    // With fit_to_input, k shrinks while 4^k exceeds the base count (taken as at least 4), and h
    // shrinks while 2^h exceeds it; 1000 bases with k = 12 stop at k = 4, since 4^5 = 1024 > 1000.
    unsigned k = options.k, t = options.t, h = options.h;
    if (options.fit_to_input) {
        while (k > 1 && (uint64_t{1} << (2 * k)) > std::max<uint64_t>(total, 4)) --k;
        while (h > 0 && (uint64_t{1} << h) > total) --h;
    }
    // Hashed slots are used only when t is wider than the direct order k and h is nonzero;
    // otherwise only the two direct tables code.
    const bool hashed = k < t && h != 0;

    // The header holds k, t and h after fitting, so it records the values the body was actually
    // coded with, not the requested ones.
    std::vector<uint8_t> out{1, static_cast<uint8_t>(k), static_cast<uint8_t>(t), static_cast<uint8_t>(h)};

    // Auto picks the uniform list when every read has the first read's size; an empty read list
    // counts as uniform.
    bool uniform = options.lengths == CmLengthList::Uniform;
    if (options.lengths == CmLengthList::Auto) {
        uniform = true;
        for (const auto& r : reads) uniform = uniform && r.size() == reads.front().size();
    }
    put_varint(out, reads.size());
    // A uniform list is flag 1 and one length, and that length is left out when there are no
    // reads.
    if (uniform) {
        out.push_back(1);
        if (!reads.empty()) {
            for (const auto& r : reads)
                if (r.size() != reads.front().size()) fail("uniform length list over reads of different lengths");
            put_varint(out, reads.front().size());
        }
    } else {
        out.push_back(0);
        for (const auto& r : reads) put_varint(out, r.size());
    }

    // Exceptions: every byte that is not one of A C G T N.
    std::vector<std::pair<uint64_t, uint8_t>> exceptions;
    // Positions run over all reads concatenated, so exception positions are global, not per read.
    uint64_t at = 0;
    for (const auto& r : reads)
        for (char b : r) {
            // Such bytes are still coded as symbol 4 in the body; the list keeps the actual byte
            // at its position.
            if (symbol_of(b) == 4 && b != 'N') exceptions.emplace_back(at, static_cast<uint8_t>(b));
            ++at;
        }
    put_varint(out, exceptions.size());
    // Positions are stored as deltas from the previous exception, starting from 0; exceptions at 5
    // and 12 give 5 and 7.
    uint64_t previous = 0;
    for (auto [pos, byte] : exceptions) {
        put_varint(out, pos - previous);
        out.push_back(byte);
        previous = pos;
    }

    // j is half of k but at least 1: k = 6 gives 3, while k = 3 and k = 1 both give 1.
    const unsigned j = k / 2 > 1 ? k / 2 : 1;
    // Both table sizes are powers of two, so indexing by ctx modulo the size keeps the last k or j
    // bases of the context.
    std::vector<Freq5> order_k(size_t{1} << (2 * k));
    std::vector<Freq5> low(size_t{1} << (2 * j));
    std::vector<Slot> slots(hashed ? size_t{1} << h : 0);
    // The running context holds width bases at two bits each, t bases when hashed, else k.
    const uint64_t width = hashed ? t : k;
    const uint64_t ctx_mask = (uint64_t{1} << (2 * width)) - 1;

    RangeEncoder enc;
    uint64_t ctx = 0;
    for (const auto& r : reads)
        for (char b : r) {
            const unsigned s = symbol_of(b);
            Freq5& ok = order_k[ctx % order_k.size()];
            Freq5& lo = low[ctx % low.size()];
            Slot* slot = nullptr;
            bool coded = false;
            if (hashed) {
                // The slot index is the top h bits of the multiplied context; the check is a
                // separate 32-bit mix with its low bit forced to 1.
                slot = &slots[(ctx * 0x9E3779B97F4A7C15ull) >> (64 - h)];
                const uint32_t check = (static_cast<uint32_t>(ctx) * 0x6659FD93u) | 1u;
                // A slot codes only when its check matches and its total passes 68, which a fresh
                // slot reaches after four learned symbols (5 + 4 * 16 = 69); a different check
                // takes the slot over with fresh counts, and a matching but young slot falls
                // through to the direct tables.
                if (slot->check == check && slot->model.sum() > 68) {
                    slot->model.code(enc, s);
                    slot->model.learn(s);
                    ok.learn(s);
                    lo.learn(s);
                    coded = true;
                } else if (slot->check != check) {
                    *slot = Slot{check, Freq5{}};
                }
            }
            // The order-k table codes once its total passes 68, else the low-order table does;
            // whichever codes, the other table and any slot still learn the symbol.
            if (!coded) {
                Freq5& coder = ok.sum() > 68 ? ok : lo;
                Freq5& other = ok.sum() > 68 ? lo : ok;
                coder.code(enc, s);
                coder.learn(s);
                if (slot) slot->model.learn(s);
                other.learn(s);
            }
            // Symbol 4 leaves the context unchanged; A, C, G and T shift in two bits, masked to
            // width bases.
            if (s < 4) ctx = ((ctx << 2) | s) & ctx_mask;
        }
    auto body = enc.finish();
    // A decoder accepts at most (R + 1) * 2^18 bases for R body bytes. Very
    // repetitive input can code shorter than that; zeros appended to the body
    // change nothing, since the decoder reads zeros past its end anyway.
    while (total > (body.size() + 1) * (uint64_t{1} << 18)) body.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- reflzma ----------------------------------------------------------------

namespace {

// The adaptive bit of reflzma: 11-bit probability of a 0.
struct LzBitWriter {
    RangeEncoder enc;

    // Passes r = range >> 11 with (0, p) for a 0 and (p, 2048 - p) for a 1, then moves p a 1/32
    // step toward 2048 on a 0 or toward 0 on a 1; p = 1024 becomes 1056 after a 0 and 992 after a
    // 1.
    void bit(uint16_t& p, unsigned b) {
        const uint32_t r = enc.range() >> 11;
        if (b == 0) {
            enc.narrow(r, 0, p);
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
        } else {
            enc.narrow(r, p, 2048 - p);
            p = static_cast<uint16_t>(p - (p >> 5));
        }
    }
    // Codes one bit at fixed even odds; no probability is updated.
    void direct(unsigned b) { enc.narrow(enc.range() >> 1, b, 1); }
    // Codes value's low `bits` bits, most significant first; the node index starts at 1 and
    // appends each bit, so value 5 (101) in a 3-bit tree uses probs[1], probs[3] and probs[6].
    void tree(uint16_t* probs, unsigned bits, uint32_t value) {
        uint32_t m = 1;
        for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
            const unsigned b = (value >> i) & 1;
            bit(probs[m], b);
            m = 2 * m + b;
        }
    }
    // The same node walk, but from the least significant bit; value 6 (110) with 3 bits uses
    // probs[1], probs[2] and probs[5].
    void reverse_tree(uint16_t* probs, unsigned bits, uint32_t value) {
        uint32_t m = 1;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = (value >> i) & 1;
            bit(probs[m], b);
            m = 2 * m + b;
        }
    }
};

// Lengths 2 to 9 take choice 0 and the low tree, 10 to 17 take choices 1, 0 and the mid tree, and
// 18 and up take choices 1, 1 and the 8-bit high tree; length 20 codes 1, 1, then 2 in the high
// tree.
struct LenCoder {
    uint16_t choice = 1024, choice2 = 1024;
    std::array<uint16_t, 8> low;
    std::array<uint16_t, 8> mid;
    std::array<uint16_t, 256> high;
    LenCoder() {
        low.fill(1024);
        mid.fill(1024);
        high.fill(1024);
    }
    void code(LzBitWriter& w, uint32_t len) {
        if (len < 10) {
            w.bit(choice, 0);
            w.tree(low.data(), 3, len - 2);
        } else if (len < 18) {
            w.bit(choice, 1);
            w.bit(choice2, 0);
            w.tree(mid.data(), 3, len - 10);
        } else {
            w.bit(choice, 1);
            w.bit(choice2, 1);
            w.tree(high.data(), 8, len - 18);
        }
    }
};

// 273 is 18 + 255, the largest length that the high tree's 8 bits can hold.
constexpr uint32_t kMinLen = 2, kMaxLen = 273;

class ReflzmaWriter {
public:
    // literal_ holds 0x300 probabilities for each of the 256 previous-byte values.
    explicit ReflzmaWriter(std::span<const uint8_t> data) : d_(data), literal_(256 * 0x300, 1024) {
        for (auto* a : {&is_match_, &is_rep_, &is_g0_, &is_rep0_long_, &is_g1_, &is_g2_}) a->fill(1024);
        for (auto& t : slot_tree_) t.fill(1024);
        for (auto& t : special_) t.fill(1024);
        align_.fill(1024);
    }

    // Parses greedily, one choice per position; the chains only ever hold positions before pos,
    // because advance inserts each position after it has been coded.
    std::vector<uint8_t> run(ReflzmaStats& st) {
        const size_t n = d_.size();
        head_.assign(size_t{1} << kHashBits, UINT32_MAX);
        prev_.assign(n, UINT32_MAX);
        long_head_.assign(size_t{1} << kHashBits, UINT32_MAX);
        long_prev_.assign(n, UINT32_MAX);
        size_t pos = 0;
        while (pos < n) {
            const size_t left = n - pos;
            // Longest repeated-distance match.
            uint32_t rep_len = 0;
            unsigned rep_idx = 0;
            for (unsigned i = 0; i < 4; ++i) {
                // A stored value d copies from pos - d - 1, so it is usable only when d is below
                // pos; all four start at 0, meaning the previous byte.
                if (rep_[i] >= pos) continue;
                const uint32_t l = match_len(pos, pos - rep_[i] - 1, left);
                if (l > rep_len) rep_len = l, rep_idx = i;
            }
            uint32_t main_dist = 0;
            const uint32_t main_len = find_match(pos, left, main_dist);

            // A repeat needs at least 2 bytes and wins when it is at most one byte shorter than
            // the new match, since it codes no distance; a repeat of 9 beats a match of 10, while
            // a new match needs at least 3 bytes.
            if (rep_len >= kMinLen && rep_len + 1 >= main_len) {
                code_rep(rep_idx, rep_len, st);
                advance(pos, rep_len);
            } else if (main_len >= 3) {
                code_match(main_dist, main_len, st);
                advance(pos, main_len);
            } else if (rep_[0] < pos && d_[pos] == d_[pos - rep_[0] - 1]) {
                w_.bit(is_match_[state_], 1);
                w_.bit(is_rep_[state_], 1);
                w_.bit(is_g0_[state_], 0);
                w_.bit(is_rep0_long_[state_], 0);
                state_ = state_ < 7 ? 9 : 11;
                ++st.short_reps;
                advance(pos, 1);
            } else {
                code_literal(pos, st);
                advance(pos, 1);
            }
        }
        return w_.enc.finish();
    }

private:
    // Two hash chains: 4-byte keys find short matches nearby; DNA has only
    // 256 such keys, so 16-byte keys find the long matches far back.
    static constexpr unsigned kHashBits = 20;
    static constexpr unsigned kChainDepth = 24;
    static constexpr unsigned kLongKey = 16;
    static constexpr unsigned kLongChainDepth = 8;

    // Stops at min(left, 273); the source may overlap the bytes being matched, which copies a run.
    uint32_t match_len(size_t pos, size_t from, size_t left) const {
        const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(left, kMaxLen));
        uint32_t l = 0;
        while (l < limit && d_[from + l] == d_[pos + l]) ++l;
        return l;
    }

    // Reads four bytes, so callers must leave at least four bytes from pos.
    uint32_t hash_at(size_t pos) const {
        uint32_t v = uint32_t{d_[pos]} | uint32_t{d_[pos + 1]} << 8 | uint32_t{d_[pos + 2]} << 16 |
                     uint32_t{d_[pos + 3]} << 24;
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    // Reads sixteen bytes, so callers must leave at least sixteen bytes from pos.
    uint32_t long_hash_at(size_t pos) const {
        uint64_t a = 0, b = 0;
        for (unsigned i = 0; i < 8; ++i) {
            a |= uint64_t{d_[pos + i]} << (8 * i);
            b |= uint64_t{d_[pos + 8 + i]} << (8 * i);
        }
        const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
        return static_cast<uint32_t>((h ^ (h >> 29)) >> (64 - kHashBits));
    }

    // Follows at most depth_limit links and keeps only candidates strictly longer than best, so a
    // later chain never replaces an equal match; match_len checks the bytes, so hash collisions
    // cost only time, and a match reaching the cap ends the search.
    void search_chain(const std::vector<uint32_t>& head, const std::vector<uint32_t>& prev, uint32_t key,
                      unsigned depth_limit, size_t pos, size_t left, uint32_t& best, uint32_t& dist_value) const {
        uint32_t cand = head[key];
        for (unsigned depth = 0; depth < depth_limit && cand != UINT32_MAX; ++depth, cand = prev[cand]) {
            const uint32_t l = match_len(pos, cand, left);
            if (l > best) {
                best = l;
                dist_value = static_cast<uint32_t>(pos - cand - 1);
                if (l == std::min<size_t>(left, kMaxLen)) return;
            }
        }
    }

    // With fewer than 4 bytes left no hash can be taken and 0 is returned; the long chain runs
    // first, then the short chain.
    uint32_t find_match(size_t pos, size_t left, uint32_t& dist_value) const {
        if (left < 4) return 0;
        uint32_t best = 0;
        if (left >= kLongKey)
            search_chain(long_head_, long_prev_, long_hash_at(pos), kLongChainDepth, pos, left, best, dist_value);
        search_chain(head_, prev_, hash_at(pos), kChainDepth, pos, left, best, dist_value);
        return best;
    }

    // Positions too close to the end for a 4-byte or 16-byte key are not inserted into that chain
    // and so never become candidates from it.
    void advance(size_t& pos, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i, ++pos) {
            if (pos + 4 > d_.size()) continue;
            const uint32_t hv = hash_at(pos);
            prev_[pos] = head_[hv];
            head_[hv] = static_cast<uint32_t>(pos);
            if (pos + kLongKey > d_.size()) continue;
            const uint32_t lv = long_hash_at(pos);
            long_prev_[pos] = long_head_[lv];
            long_head_[lv] = static_cast<uint32_t>(pos);
        }
    }

    // Probabilities are chosen by the previous byte, 0 at the start; in states 7 and up, bits are
    // coded against the byte at the last distance, using c[0x100 + mb * 0x100 + sym] until the
    // first differing bit, then the plain tables for the rest.
    void code_literal(size_t pos, ReflzmaStats& st) {
        w_.bit(is_match_[state_], 0);
        uint16_t* c = literal_.data() + size_t{pos ? d_[pos - 1] : 0u} * 0x300;
        const unsigned byte = d_[pos];
        unsigned sym = 1;
        int i = 7;
        if (state_ >= 7) {
            ++st.matched_literals;
            const unsigned mbyte = d_[pos - rep_[0] - 1];
            for (; i >= 0; --i) {
                const unsigned mb = (mbyte >> i) & 1;
                const unsigned b = (byte >> i) & 1;
                w_.bit(c[0x100 + mb * 0x100 + sym], b);
                sym = 2 * sym + b;
                if (b != mb) {
                    --i;
                    break;
                }
            }
        }
        for (; i >= 0; --i) {
            const unsigned b = (byte >> i) & 1;
            w_.bit(c[sym], b);
            sym = 2 * sym + b;
        }
        // States 0 to 3 become 0, 4 to 9 drop by 3, and 10 and 11 drop by 6; 7 becomes 4, and 11
        // becomes 5.
        state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
        ++st.literals;
    }

    // value is the distance minus one. Values below 4 are their own slot; above that, the slot is
    // twice the top bit's index plus the next bit, so 5 (101) is slot 4 and 6 (110) is slot 5.
    void code_match(uint32_t value, uint32_t len, ReflzmaStats& st) {
        w_.bit(is_match_[state_], 1);
        w_.bit(is_rep_[state_], 0);
        match_len_.code(w_, len);
        unsigned slot;
        if (value < 4) {
            slot = value;
        } else {
            const unsigned top = 31 - __builtin_clz(value);
            slot = 2 * top + ((value >> (top - 1)) & 1);
        }
        // Lengths 2, 3 and 4 each have a slot tree, and 5 and up share the fourth.
        w_.tree(slot_tree_[std::min<uint32_t>(len - 2, 3)].data(), 6, slot);
        if (slot >= 4) {
            // b extra bits follow, coding the offset from the slot's base; slot 5 has b = 1 and
            // base 6, so value 7 codes rest 1.
            const unsigned b = (slot >> 1) - 1;
            const uint32_t rest = value - ((2u | (slot & 1)) << b);
            // Slots 4 to 13 carry at most 5 extra bits in their own reverse tree; from slot 14,
            // all but the low 4 bits go as direct bits and the low 4 go through the shared align
            // tree.
            if (slot < 14) {
                w_.reverse_tree(special_[slot - 4].data(), b, rest);
            } else {
                for (int i = static_cast<int>(b) - 5; i >= 0; --i) w_.direct(((rest >> 4) >> i) & 1);
                w_.reverse_tree(align_.data(), 4, rest & 15);
            }
        }
        rep_[3] = rep_[2];
        rep_[2] = rep_[1];
        rep_[1] = rep_[0];
        rep_[0] = value;
        state_ = state_ < 7 ? 7 : 10;
        ++st.matches;
        note_len(len, st);
        st.max_distance = std::max(st.max_distance, value + 1);
    }

    // Index 0 codes g0 0 and rep0_long 1; 1 codes g0 1, g1 0; 2 codes g1 1, g2 0; 3 codes g2 1. A
    // nonzero index moves its distance to the front and shifts the ones before it down.
    void code_rep(unsigned idx, uint32_t len, ReflzmaStats& st) {
        w_.bit(is_match_[state_], 1);
        w_.bit(is_rep_[state_], 1);
        if (idx == 0) {
            w_.bit(is_g0_[state_], 0);
            w_.bit(is_rep0_long_[state_], 1);
        } else {
            w_.bit(is_g0_[state_], 1);
            if (idx == 1) {
                w_.bit(is_g1_[state_], 0);
            } else {
                w_.bit(is_g1_[state_], 1);
                w_.bit(is_g2_[state_], idx == 2 ? 0 : 1);
            }
            const uint32_t d = rep_[idx];
            for (unsigned i = idx; i > 0; --i) rep_[i] = rep_[i - 1];
            rep_[0] = d;
        }
        rep_len_.code(w_, len);
        state_ = state_ < 7 ? 8 : 11;
        ++st.reps[idx];
        note_len(len, st);
    }

    static void note_len(uint32_t len, ReflzmaStats& st) {
        if (len >= 18) ++st.long_lengths;
        st.max_length = std::max(st.max_length, len);
    }

    std::span<const uint8_t> d_;
    LzBitWriter w_;
    unsigned state_ = 0;
    uint32_t rep_[4] = {0, 0, 0, 0};
    std::array<uint16_t, 12> is_match_, is_rep_, is_g0_, is_rep0_long_, is_g1_, is_g2_;
    std::vector<uint16_t> literal_;
    std::array<std::array<uint16_t, 64>, 4> slot_tree_;
    std::array<std::array<uint16_t, 32>, 10> special_;  // slot 4 + i; up to 2^5 entries used
    std::array<uint16_t, 16> align_;
    LenCoder match_len_, rep_len_;
    std::vector<uint32_t> head_, prev_, long_head_, long_prev_;
};

}  // namespace

// With a null stats pointer the counts go to a local record and are dropped.
std::vector<uint8_t> encode_reflzma(std::span<const uint8_t> data, ReflzmaStats* stats) {
    ReflzmaStats local;
    ReflzmaWriter w(data);
    return w.run(stats ? *stats : local);
}

// Writes the read count, each read's length and the total base count, then one body over all bases
// concatenated, with no separators.
std::vector<uint8_t> encode_reflzma_container(const std::vector<std::string>& reads, ReflzmaStats* stats) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> bases;
    put_varint(out, reads.size());
    for (const auto& r : reads) {
        put_varint(out, r.size());
        bases.insert(bases.end(), r.begin(), r.end());
    }
    put_varint(out, bases.size());
    const auto body = encode_reflzma(bases, stats);
    out.insert(out.end(), body.begin(), body.end());
    // The container accepts at most (P + 1) * 2^18 bases for a P-byte payload;
    // trailing zeros are what the decoder reads past the end anyway.
    while (bases.size() > (out.size() + 1) * (uint64_t{1} << 18)) out.push_back(0);
    return out;
}

// Writes the codec byte and then its payload: 0 is the context model with the given options, 3 the
// reflzma container without stats; any other codec aborts.
std::vector<uint8_t> encode_sequence_stream(const std::vector<std::string>& reads, const SeqStreamOptions& options) {
    std::vector<uint8_t> out{options.codec};
    std::vector<uint8_t> payload;
    if (options.codec == 0)
        payload = encode_nucleotide_cm(reads, options.cm);
    else if (options.codec == 3)
        payload = encode_reflzma_container(reads);
    else
        fail("only codecs 0 and 3 can be encoded");
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace zelk::test
