// State shared by the overlap and tile codecs: the three range sub-streams of
// edit operations with their 74 adaptive models, the two rANS strings of run
// lengths that feed them, and the counters checked against the declared
// symbol counts once a payload is decoded; the payload tail both store after
// their own strings, and the literal runs both take from it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "bytes/byte_cursor.h"
#include "dna/bases.h"
#include "lroverlap/lroverlap.h"
#include "range/range_coder.h"

namespace zelk::lro {

inline constexpr LrOverlapError kMalformed{};

inline uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// "ACGT"[s], or 'A' for the fifth symbol.
inline uint8_t symbol_base(unsigned s) { return s < 4 ? static_cast<uint8_t>(kBaseAlphabet[s]) : uint8_t{'A'}; }

// A decoded rANS string read front to back.
struct StringReader {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;

    bool next_varint(uint64_t& v) {
        auto [ok, x] = read_varint_at(bytes.data(), bytes.size(), pos);
        v = x;
        return ok;
    }
    bool next_byte(uint8_t& b) {
        if (pos >= bytes.size()) return false;
        b = bytes[pos++];
        return true;
    }
};

// The edit-operation sub-streams, in the order both payloads store them:
// operations (range), match lengths (rANS), substitutions (range), inserted
// bases (range), indel lengths (rANS).
struct EditStreams {
    RangeDecoder ops_dec, sub_dec, ins_dec;
    uint64_t declared_ops = 0, declared_subs = 0, declared_ins = 0;
    StringReader match_lengths, indel_lengths;

    SymbolModel4 op_models[64];
    SymbolModel5 sub_models[5];
    SymbolModel5 ins_models[5];

    unsigned ctx = 0;  // runs on across segments and reads
    uint64_t n_ops = 0, n_subs = 0, n_ins = 0;

    unsigned decode_op() { return decode_symbol(op_models[ctx], ops_dec); }
    // Moves the context on after operation `op` has been applied.
    void finish_op(unsigned op) {
        ctx = ((ctx & 15u) << 2) | op;
        ++n_ops;
    }
    unsigned decode_sub(unsigned ref_code) {
        ++n_subs;
        return decode_symbol(sub_models[ref_code], sub_dec);
    }
    unsigned decode_ins(unsigned prev) {
        ++n_ins;
        return decode_symbol(ins_models[prev < 4 ? prev : 4], ins_dec);
    }
    bool counts_match() const {
        return n_ops == declared_ops && n_subs == declared_subs && n_ins == declared_ins;
    }
};

// Reads the five edit sub-streams at `pos`. The range decoders borrow
// `payload`. Heap-allocated: the models are a few hundred bytes.
LrResult<std::unique_ptr<EditStreams>> read_edit_streams(std::span<const uint8_t> payload, uint64_t& pos);

// `total` zero bytes; a failed allocation is a malformed block.
LrResult<std::vector<uint8_t>> alloc_output(uint64_t total);

// Fills each of `readers`, in order, from consecutive rANS sub-streams at
// `pos` (each codec's own strings, stored between its layout and its tail).
LrResult<Unit> read_strings(std::span<const uint8_t> payload, uint64_t& pos,
                            std::initializer_list<StringReader*> readers);

// What ends both payloads, in stored order: the edit sub-streams, the 2-bit
// codes of literal runs, and the exception pass's deltas and bytes.
struct PayloadTail {
    std::unique_ptr<EditStreams> edits;
    std::vector<uint8_t> literal, deltas, exceptions;
};
LrResult<PayloadTail> read_payload_tail(std::span<const uint8_t> payload, uint64_t& pos);

// Once every read is in `output`: the edit symbol counts must equal the
// declared ones, then the exception pass runs.
LrResult<Unit> finish_output(std::span<uint8_t> output, const PayloadTail& tail);

// Appends the next `n` literal codes as bases to `out` and moves `literal_pos`
// past them; false when fewer than `n` remain.
inline bool take_literal(std::span<const uint8_t> literal, uint64_t& literal_pos, uint64_t n,
                         std::vector<uint8_t>& out) {
    uint64_t end;
    if (__builtin_add_overflow(literal_pos, n, &end) || end > literal.size()) return false;
    append_codes_as_bases(out, literal.subspan(literal_pos, n));
    literal_pos = end;
    return true;
}

}  // namespace zelk::lro
