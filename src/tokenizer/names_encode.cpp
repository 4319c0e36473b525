// Names stream encoder.
//
// Each name is cut into maximal runs of digits ('0'..'9') and of non-digits.
// A digit run of at most 18 digits is a number (it fits in i64 whatever its
// leading zeros); longer runs and non-digit runs are plain text. Each token is
// compared with the token at the same index of the previous name only:
//   same text                          -> MATCH
//   number, previous token a number    -> DELTA (zigzag difference) + pad
//   number otherwise                   -> NUMERIC (value) + pad
//   anything else                      -> STRING (length, bytes)
// where the pad is the count of leading zeros that the value's own digits do
// not give. Ops go into column min(index, 63) and are written as runs; the
// DELTA values of each column are split into little-endian byte planes, as
// many as the largest value needs. Every block is coded with whichever rANS
// order is smaller.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bytes/byte_cursor.h"
#include "rans/rans.h"
#include "tokenizer/names.h"

namespace zelk {

namespace {

// Digit runs of this many digits or more are stored as text: 19 digits may
// not fit in i64.
constexpr size_t kMaxNumberDigits = 18;

inline bool is_digit(uint8_t b) { return static_cast<uint8_t>(b - '0') < 10; }

struct EncToken {
    size_t off;  // into the name
    size_t len;
    int64_t value;
    bool numeric;
};

struct Buffers {
    std::vector<uint8_t> token_counts;
    std::vector<uint8_t> string_lengths;
    std::vector<uint8_t> string_bytes;
    std::vector<uint8_t> numeric_values;
    std::vector<uint8_t> pads;
    std::array<std::vector<uint8_t>, TOKEN_COLUMNS> ops;
    std::array<std::vector<uint64_t>, TOKEN_COLUMNS> deltas;
};

Status<RansError> put_block(std::vector<uint8_t>& out, const std::vector<uint8_t>& raw) {
    ZELK_TRY(coded, rans_encode_smallest(raw.data(), raw.size()));
    append_varint(out, coded.size());
    out.insert(out.end(), coded.begin(), coded.end());
    return Unit{};
}

template <typename Name>
Result<std::vector<uint8_t>, RansError> encode_impl(std::span<const Name> names) {
    Buffers b;
    std::vector<EncToken> prev;
    std::vector<EncToken> cur;
    std::string_view prev_name;

    for (const Name& name_ref : names) {
        const std::string_view name(name_ref);
        const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
        const size_t len = name.size();
        cur.clear();
        size_t pos = 0;
        while (pos < len) {
            const size_t start = pos;
            const bool digits = is_digit(bytes[pos]);
            while (pos < len && is_digit(bytes[pos]) == digits) ++pos;
            const size_t tlen = pos - start;
            const bool numeric = digits && tlen <= kMaxNumberDigits;
            int64_t value = 0;
            size_t zeros = 0;
            if (numeric) {
                uint64_t v = 0;
                for (size_t j = start; j < pos; ++j) v = v * 10 + (bytes[j] - '0');
                value = static_cast<int64_t>(v);
                while (zeros < tlen && bytes[start + zeros] == '0') ++zeros;
                // The value's own text is at least "0": a run of zeros keeps one.
                if (zeros == tlen) zeros = tlen - 1;
            }

            const size_t i = cur.size();
            const size_t col = std::min<size_t>(i, TOKEN_COLUMNS - 1);
            const EncToken* p = i < prev.size() ? &prev[i] : nullptr;
            if (p && p->len == tlen && std::memcmp(prev_name.data() + p->off, bytes + start, tlen) == 0) {
                b.ops[col].push_back(static_cast<uint8_t>(NameOp::MATCH));
            } else if (numeric) {
                if (p && p->numeric) {
                    b.ops[col].push_back(static_cast<uint8_t>(NameOp::DELTA));
                    const uint64_t diff = static_cast<uint64_t>(value) - static_cast<uint64_t>(p->value);
                    b.deltas[col].push_back(zigzag_encode(static_cast<int64_t>(diff)));
                } else {
                    b.ops[col].push_back(static_cast<uint8_t>(NameOp::NUMERIC));
                    append_varint(b.numeric_values, static_cast<uint64_t>(value));
                }
                b.pads.push_back(static_cast<uint8_t>(zeros));
            } else {
                b.ops[col].push_back(static_cast<uint8_t>(NameOp::STRING));
                append_varint(b.string_lengths, tlen);
                b.string_bytes.insert(b.string_bytes.end(), bytes + start, bytes + pos);
            }
            // Filled in place: building the token on the stack and copying it
            // costs a store-forwarding stall per token.
            EncToken& tok = cur.emplace_back();
            tok.off = start;
            tok.len = tlen;
            tok.value = value;
            tok.numeric = numeric;
        }
        append_varint(b.token_counts, cur.size());
        prev.swap(cur);
        prev_name = name;
    }

    std::vector<uint8_t> out;
    out.push_back(NAMES_STREAM_VERSION);
    append_varint(out, names.size());
    ZELK_CHECK(put_block(out, b.token_counts));
    ZELK_CHECK(put_block(out, b.string_lengths));
    ZELK_CHECK(put_block(out, b.string_bytes));
    ZELK_CHECK(put_block(out, b.numeric_values));
    ZELK_CHECK(put_block(out, b.pads));

    std::vector<uint8_t> run_counts;
    std::vector<uint8_t> run_syms;
    std::vector<uint8_t> run_lengths;
    for (const auto& col : b.ops) {
        uint64_t runs = 0;
        for (size_t j = 0; j < col.size();) {
            size_t e = j + 1;
            while (e < col.size() && col[e] == col[j]) ++e;
            run_syms.push_back(col[j]);
            append_varint(run_lengths, e - j);
            ++runs;
            j = e;
        }
        append_varint(run_counts, runs);
    }
    ZELK_CHECK(put_block(out, run_counts));
    ZELK_CHECK(put_block(out, run_syms));
    ZELK_CHECK(put_block(out, run_lengths));

    std::vector<uint8_t> plane;
    for (const auto& values : b.deltas) {
        if (values.empty()) {
            out.push_back(0);
            continue;
        }
        const uint64_t largest = *std::max_element(values.begin(), values.end());
        const unsigned bits = static_cast<unsigned>(std::bit_width(largest));
        const unsigned planes = std::max(1u, (bits + 7) / 8);
        out.push_back(static_cast<uint8_t>(planes));  // at most 8: its own varint
        for (unsigned p = 0; p < planes; ++p) {
            plane.clear();
            plane.reserve(values.size());
            for (uint64_t v : values) plane.push_back(static_cast<uint8_t>(v >> (8 * p)));
            ZELK_CHECK(put_block(out, plane));
        }
    }
    return out;
}

}  // namespace

Result<std::vector<uint8_t>, RansError> encode_names(std::span<const std::string> names) {
    return encode_impl(names);
}

Result<std::vector<uint8_t>, RansError> encode_names(std::span<const std::string_view> names) {
    return encode_impl(names);
}

}  // namespace zelk
