// Read names: the names stream (decoder and encoder) and the name template.
//
// A names stream cuts every name into tokens (runs of digits and runs of
// non-digits) and codes each token against the token at the same index of the
// previous name: copied (MATCH), literal (STRING), a number with its count of
// leading zeros (NUMERIC), or the difference to the previous number (DELTA).
// The op of token index i lives in op column min(i, 63), stored as runs; token
// data lives in separate rANS blocks; DELTA values are stored per column as
// byte planes. See names_decode.cpp for the field order.
//
// A name template regenerates names that differ only by a running number from
// a list of literal and counter columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"

namespace zelk {

// ---- Names stream ----------------------------------------------------------

enum class NameOp : uint8_t { MATCH = 0, STRING = 1, NUMERIC = 2, DELTA = 3 };

inline constexpr unsigned TOKEN_COLUMNS = 64;
inline constexpr uint8_t NAMES_STREAM_VERSION = 1;

// The bound on every decoded block and on the total op count of a names
// stream of `len` bytes: max(0x100000, len * 65536), or 2^64 - 1 from 2^48 on.
// The decoder also refuses ("names exceed the stream bound") streams whose
// result would outgrow it, counting each name's bytes plus sizeof(std::string)
// per name: a MATCH can repeat a long token, and empty names need no token.
uint64_t name_stream_bound(uint64_t len);

// Decodes one names stream (`data` borrowed, exactly the stream; trailing
// bytes after the last plane group are ignored). Returns the N names it
// declares, each owned (bytes, possibly with NUL or bytes >= 0x80). Memory is
// reserved only for counts that decoded bytes back: each block, the ops of all
// columns and the result are each held to `name_stream_bound`.
// Errors: NamesError Malformed with a static text,
// or Rans carrying a failing block's RansError. Thread-safe, pure.
Result<std::vector<std::string>, NamesError> decode_names(std::span<const uint8_t> data);

// Encodes `names` (in record order) as one names stream. Never fails; the
// Result keeps the rANS codec's error shape. Deterministic: the same names
// always give the same bytes. Names with more than 64 tokens are written
// (their ops from index 63 on share column 63) although the decoder refuses a
// column 63 holding more ops than there are names; likewise the encoder does
// not check `name_stream_bound`.
Result<std::vector<uint8_t>, RansError> encode_names(std::span<const std::string> names);
Result<std::vector<uint8_t>, RansError> encode_names(std::span<const std::string_view> names);

// ---- Name template ---------------------------------------------------------

inline constexpr uint64_t NAME_TEMPLATE_MAX_COLUMNS = 64;
inline constexpr uint64_t NAME_TEMPLATE_MAX_PAD = 1024;

struct TemplateLiteral {
    std::string bytes;
    bool operator==(const TemplateLiteral&) const = default;
};

// The decimal text of (record number + offset), left-padded with '0' to `pad`.
struct TemplateCounter {
    int64_t offset = 0;
    uint64_t pad = 0;  // at most NAME_TEMPLATE_MAX_PAD
    bool operator==(const TemplateCounter&) const = default;
};

using TemplateColumn = std::variant<TemplateLiteral, TemplateCounter>;

struct NameTemplate {
    std::vector<TemplateColumn> columns;  // at most NAME_TEMPLATE_MAX_COLUMNS
};

// Parses a template (`data` borrowed; bytes after the last column ignored).
// Errors: NamesError Malformed ("varint too long", "name template too large",
// "truncated", "name-template counter pad too large", "bad name-template
// column tag").
Result<NameTemplate, NamesError> parse_name_template(std::span<const uint8_t> data);

// The name of record number n. Cannot fail: pads are at most 1024 and every
// number is at most 20 characters.
std::string render_template_name(const NameTemplate& tmpl, uint64_t n);

}  // namespace zelk
