// Names stream decoder.
//
// Layout (version 1): u8 version, varint N, then rANS blocks (each a varint
// length and that many bytes): token counts (one varint per name), STRING
// lengths, STRING bytes, NUMERIC values, pads (one byte per number token),
// op-run counts (64 varints), op-run symbols, op-run lengths; then per op
// column a varint plane count w and w blocks of byte planes holding the
// column's DELTA values.
//
// All blocks are decoded up front, each bounded by name_stream_bound(len).
// The op columns are expanded from their runs once (each column holds at most
// N ops, all of them together at most the bound). Names are then rebuilt one
// token at a time: the op comes from the token's column, its data from the
// blocks, and MATCH/DELTA refer to the token at the same index of the
// previous name, which is kept as offsets into that name's bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bytes/byte_cursor.h"
#include "rans/rans.h"
#include "tokenizer/names.h"
#include "tokenizer/names_internal.h"

namespace zelk {

namespace {

using names_detail::decimal_digits;
using names_detail::render_padded;

NamesError malformed(const char* text) { return NamesError::malformed(text); }

// varint L, then L bytes decoded as one rANS stream of at most `bound` bytes.
Result<std::vector<uint8_t>, NamesError> read_token_block(ByteCursor& c, uint64_t bound) {
    ZELK_TRY(len, read_token_varint(c));
    if (c.remaining() < len) return make_err(malformed("truncated"));
    auto block = rans_decode(c.data + c.pos, static_cast<size_t>(len), bound);
    c.pos += len;
    if (!block.ok()) return make_err(NamesError::from_rans(block.error()));
    return std::move(block).value();
}

struct OpColumn {
    std::vector<uint8_t> ops;
    size_t next = 0;
};
using OpColumns = std::array<OpColumn, TOKEN_COLUMNS>;

// Grows `v` to hold `need` elements without letting an allocation failure
// escape; capacity at least doubles so that run-by-run growth stays linear,
// but never beyond `cap` (the most the column may ever hold).
template <typename T>
bool try_reserve(std::vector<T>& v, uint64_t need, uint64_t cap) {
    if (need <= v.capacity()) return true;
    uint64_t want = std::max<uint64_t>(need, 2 * static_cast<uint64_t>(v.capacity()));
    want = std::min(want, std::max(need, cap));
    if (want > v.max_size()) return false;
    try {
        v.reserve(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

Result<OpColumns, NamesError> decode_op_columns(ByteCursor& c, uint64_t n, uint64_t bound) {
    ZELK_TRY(counts_block, read_token_block(c, bound));
    ZELK_TRY(syms, read_token_block(c, bound));
    ZELK_TRY(lengths_block, read_token_block(c, bound));
    ByteCursor counts(counts_block.data(), counts_block.size());
    ByteCursor lengths(lengths_block.data(), lengths_block.size());
    size_t sym_pos = 0;
    uint64_t total = 0;  // ops over all columns so far; never above bound
    OpColumns cols;
    for (auto& col : cols) {
        ZELK_TRY(runs, read_token_varint(counts));
        for (uint64_t r = 0; r < runs; ++r) {
            if (sym_pos >= syms.size()) return make_err(malformed("op sym underrun"));
            const uint8_t sym = syms[sym_pos++];
            ZELK_TRY(len, read_token_varint(lengths));
            const uint64_t have = col.ops.size();  // <= n
            if (len > n - have) return make_err(malformed("op run too long"));
            if (len > bound - total) return make_err(malformed("op columns exceed the stream bound"));
            if (!try_reserve(col.ops, have + len, n)) return make_err(malformed("op run too large to allocate"));
            col.ops.insert(col.ops.end(), static_cast<size_t>(len), sym);
            total += len;
        }
    }
    return cols;
}

struct DeltaColumn {
    std::vector<uint64_t> values;
    size_t next = 0;
};
using DeltaColumns = std::array<DeltaColumn, TOKEN_COLUMNS>;

std::array<uint64_t, TOKEN_COLUMNS> count_column_deltas(const OpColumns& cols) {
    std::array<uint64_t, TOKEN_COLUMNS> counts{};
    for (unsigned c = 0; c < TOKEN_COLUMNS; ++c)
        counts[c] = static_cast<uint64_t>(
            std::count(cols[c].ops.begin(), cols[c].ops.end(), static_cast<uint8_t>(NameOp::DELTA)));
    return counts;
}

Result<DeltaColumns, NamesError> decode_delta_planes(ByteCursor& c, const std::array<uint64_t, TOKEN_COLUMNS>& counts) {
    DeltaColumns out;
    for (unsigned col = 0; col < TOKEN_COLUMNS; ++col) {
        const uint64_t d = counts[col];
        ZELK_TRY(planes, read_token_varint(c));
        if (planes == 0) continue;
        auto& values = out[col].values;
        if (d > 0) {
            // d <= N ops that decoded bytes already back.
            if (!try_reserve(values, d, d)) return make_err(malformed("delta plane too large to allocate"));
            values.assign(static_cast<size_t>(d), 0);
        }
        // Each plane takes at least ten bytes of input or fails, so a huge
        // plane count ends at the end of the stream.
        for (uint64_t p = 0; p < planes; ++p) {
            ZELK_TRY(plane, read_token_block(c, d));
            if (plane.size() != d) return make_err(malformed("delta plane length mismatch"));
            const unsigned shift = 8 * static_cast<unsigned>(p % 8);
            for (size_t j = 0; j < plane.size(); ++j) values[j] |= static_cast<uint64_t>(plane[j]) << shift;
        }
    }
    return out;
}

// A token of the name being built or of the previous name: its text is
// bytes [off, off + len) of that name.
struct Token {
    uint64_t off = 0;
    uint64_t len = 0;
    int64_t value = 0;
    bool numeric = false;
};

}  // namespace

uint64_t name_stream_bound(uint64_t len) {
    if (len >= (uint64_t{1} << 48)) return UINT64_MAX;
    return std::max<uint64_t>(0x100000, len * 65536);
}

Result<std::vector<std::string>, NamesError> decode_names(std::span<const uint8_t> data) {
    if (data.empty()) return make_err(malformed("truncated"));
    if (data[0] != NAMES_STREAM_VERSION) return make_err(malformed("unsupported version"));
    ByteCursor c(data.data(), data.size(), 1);
    ZELK_TRY(n, read_token_varint(c));
    const uint64_t bound = name_stream_bound(data.size());

    ZELK_TRY(token_counts, read_token_block(c, bound));
    if (token_counts.size() < n) return make_err(malformed("record count exceeds token stream"));
    ZELK_TRY(string_lengths, read_token_block(c, bound));
    ZELK_TRY(string_bytes, read_token_block(c, bound));
    ZELK_TRY(numeric_values, read_token_block(c, bound));
    ZELK_TRY(pads, read_token_block(c, bound));
    ZELK_TRY(cols, decode_op_columns(c, n, bound));
    ZELK_TRY(deltas, decode_delta_planes(c, count_column_deltas(cols)));

    ByteCursor counts(token_counts.data(), token_counts.size());
    ByteCursor lengths(string_lengths.data(), string_lengths.size());
    ByteCursor numbers(numeric_values.data(), numeric_values.size());
    size_t string_pos = 0;
    size_t pad_pos = 0;
    // The size of the result: every name's bytes plus its string object. A
    // MATCH may repeat a long token any number of times, and empty names cost
    // memory without any token, so this is the one size the blocks do not
    // bound by themselves; it is held to the same bound.
    constexpr uint64_t kPerName = sizeof(std::string);
    uint64_t name_bytes = 0;

    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(std::min<uint64_t>(n, 0x100000)));  // n <= decoded block 3 bytes
    std::vector<Token> prev;
    std::vector<Token> cur;
    std::string name;
    for (uint64_t r = 0; r < n; ++r) {
        ZELK_TRY(k, read_token_varint(counts));
        const std::string* prev_name = names.empty() ? nullptr : &names.back();
        name.clear();
        if (prev_name) name.reserve(prev_name->size());
        cur.clear();
        // k is not trusted: every token takes an op, and the columns are
        // bounded, so the loop ends at "truncated" if k overstates.
        for (uint64_t i = 0; i < k; ++i) {
            OpColumn& col = cols[static_cast<size_t>(std::min<uint64_t>(i, TOKEN_COLUMNS - 1))];
            if (col.next >= col.ops.size()) return make_err(malformed("truncated"));
            const uint8_t op = col.ops[col.next++];
            const bool has_prev = i < prev.size();
            // Filled in place: a token built on the stack and copied in costs
            // a store-forwarding stall per token.
            Token& tok = cur.emplace_back();
            tok.off = name.size();
            int64_t number = 0;
            switch (op) {
                case static_cast<uint8_t>(NameOp::MATCH): {
                    if (!has_prev) return make_err(malformed("MATCH without prior token"));
                    const Token& p = prev[static_cast<size_t>(i)];
                    name.append(*prev_name, static_cast<size_t>(p.off), static_cast<size_t>(p.len));
                    tok.len = p.len;
                    tok.value = p.value;
                    tok.numeric = p.numeric;
                    break;
                }
                case static_cast<uint8_t>(NameOp::STRING): {
                    ZELK_TRY(len, read_token_varint(lengths));
                    if (string_bytes.size() - string_pos < len) return make_err(malformed("string data underrun"));
                    name.append(reinterpret_cast<const char*>(string_bytes.data() + string_pos),
                                static_cast<size_t>(len));
                    string_pos += static_cast<size_t>(len);
                    tok.len = len;
                    break;
                }
                case static_cast<uint8_t>(NameOp::NUMERIC): {
                    ZELK_TRY(v, read_token_varint(numbers));
                    number = static_cast<int64_t>(v);
                    break;
                }
                case static_cast<uint8_t>(NameOp::DELTA): {
                    DeltaColumn& dc = deltas[static_cast<size_t>(std::min<uint64_t>(i, TOKEN_COLUMNS - 1))];
                    if (dc.next >= dc.values.size()) return make_err(malformed("delta underrun"));
                    const uint64_t u = dc.values[dc.next++];
                    if (!has_prev || !prev[static_cast<size_t>(i)].numeric)
                        return make_err(malformed("DELTA without numeric prior"));
                    number = static_cast<int64_t>(static_cast<uint64_t>(prev[static_cast<size_t>(i)].value) +
                                                  static_cast<uint64_t>(zigzag_decode(u)));
                    break;
                }
                default:
                    return make_err(malformed("unknown op"));
            }
            if (op == static_cast<uint8_t>(NameOp::NUMERIC) || op == static_cast<uint8_t>(NameOp::DELTA)) {
                if (pad_pos >= pads.size()) return make_err(malformed("pad underrun"));
                render_padded(name, number, decimal_digits(number) + pads[pad_pos++]);
                tok.len = name.size() - tok.off;
                tok.value = number;
                tok.numeric = true;
            }
            if (tok.len > bound - name_bytes) return make_err(malformed("names exceed the stream bound"));
            name_bytes += tok.len;
        }
        if (kPerName > bound - name_bytes) return make_err(malformed("names exceed the stream bound"));
        name_bytes += kPerName;
        names.push_back(name);
        prev.swap(cur);
    }
    return names;
}

}  // namespace zelk
