// A read position over borrowed bytes, and the LEB128 varints and zigzag
// mapping that every stream codec reads its counts, lengths and offsets with.
//
// A varint is unsigned LEB128: byte k adds (b & 0x7F) << 7k, bit 7 set means
// another byte follows. At most ten bytes: the tenth must have bit 7 clear and
// only its lowest bit counts (bit 63 of the value), so a read never overflows.
// Over-long encodings (0x80 0x00 for 0) are accepted. The three readers below
// decode the same format and move the position the same way: on success just
// past the varint; on failure past every byte examined (at `len` when the
// bytes ran out, ten bytes on when the tenth byte had bit 7 set, unchanged
// when the position was already at or past the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"

namespace zelk {

inline constexpr size_t VARINT_MAX_BYTES = 10;

// The one text of every refused varint, cut short or longer than ten bytes.
inline constexpr const char* kVarintTooLong = "varint too long";

// A read position over a borrowed slice; never owns or copies the bytes.
// Parsers check `pos` against `len` themselves before reading single bytes
// or runs, reporting their own message.
struct ByteCursor {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    uint64_t pos = 0;

    ByteCursor() = default;
    ByteCursor(const uint8_t* d, uint64_t n, uint64_t p = 0) : data(d), len(n), pos(p) {}
    explicit ByteCursor(std::span<const uint8_t> s) : data(s.data()), len(s.size()), pos(0) {}

    // Bytes left from pos to the end (0 when pos is at or past the end).
    uint64_t remaining() const { return pos < len ? len - pos : 0; }
    bool at_end() const { return pos >= len; }
};

// The bytes from pos to the end; empty when pos is at or past the end.
inline std::span<const uint8_t> rest(const ByteCursor& c) {
    if (c.pos >= c.len) return {};
    return {c.data + c.pos, static_cast<size_t>(c.len - c.pos)};
}

namespace detail {
// The shared reader: true and the value on success; false on failure.
// `pos` is updated as each byte is taken.
inline bool read_varint_raw(const uint8_t* data, uint64_t len, uint64_t& pos, uint64_t& out) {
    uint64_t value = 0;
    uint64_t p = pos;
    for (unsigned k = 0; k < 9; ++k) {
        if (p >= len) {
            pos = p;
            return false;
        }
        const uint8_t b = data[p++];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (b < 0x80) {
            pos = p;
            out = value;
            return true;
        }
    }
    if (p >= len) {
        pos = p;
        return false;
    }
    const uint8_t b = data[p++];
    pos = p;
    if (b >= 0x80) return false;
    out = value | (static_cast<uint64_t>(b & 1) << 63);
    return true;
}
}  // namespace detail

// Reads one varint at the cursor. Failure: kVarintTooLong, which the calling
// codec wraps in its own malformed-stream error, e.g.
//   auto v = next_varint(c); if (!v) return make_err(QualityError::malformed(v.error()));
inline Result<uint64_t, const char*> next_varint(ByteCursor& c) {
    uint64_t v = 0;
    if (!detail::read_varint_raw(c.data, c.len, c.pos, v)) return make_err(kVarintTooLong);
    return v;
}

// The names decoder's form (also the name template's): failure is
// NamesError Malformed "varint too long".
inline Result<uint64_t, NamesError> read_token_varint(ByteCursor& c) {
    uint64_t v = 0;
    if (!detail::read_varint_raw(c.data, c.len, c.pos, v)) return make_err(NamesError::malformed(kVarintTooLong));
    return v;
}

// Position-based form: (ok, value). On ok = false the value means nothing and
// the caller reports its own error.
inline std::pair<bool, uint64_t> read_varint_at(const uint8_t* data, uint64_t len, uint64_t& pos) {
    uint64_t v = 0;
    const bool ok = detail::read_varint_raw(data, len, pos, v);
    return {ok, ok ? v : 0};
}

// Appends the shortest varint of v (1 to 10 bytes). Used by encoders.
inline void append_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Signed values: 0 <-> 0, -1 <-> 1, 1 <-> 2, -2 <-> 3, ...
constexpr uint64_t zigzag_encode(int64_t x) {
    return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
}
constexpr int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

}  // namespace zelk
