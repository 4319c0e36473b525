// Name template: a varint column count (at most 64), then per column a tag
// byte: 0 = literal (varint length, bytes), 1 = counter (varint zigzag offset,
// varint pad width). A record's name is its columns in order; a counter
// renders (record number + offset) as signed decimal, '0'-padded on the left.
#include "bytes/byte_cursor.h"
#include "tokenizer/names.h"
#include "tokenizer/names_internal.h"

namespace zelk {

Result<NameTemplate, NamesError> parse_name_template(std::span<const uint8_t> data) {
    ByteCursor c(data);
    ZELK_TRY(count, read_token_varint(c));
    if (count > NAME_TEMPLATE_MAX_COLUMNS) return make_err(NamesError::malformed("name template too large"));
    NameTemplate tmpl;
    tmpl.columns.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        if (c.at_end()) return make_err(NamesError::malformed("truncated"));
        const uint8_t tag = c.data[c.pos++];
        if (tag == 0) {
            ZELK_TRY(len, read_token_varint(c));
            if (c.remaining() < len) return make_err(NamesError::malformed("truncated"));
            tmpl.columns.emplace_back(
                TemplateLiteral{std::string(reinterpret_cast<const char*>(c.data + c.pos), static_cast<size_t>(len))});
            c.pos += len;
        } else if (tag == 1) {
            ZELK_TRY(offset, read_token_varint(c));
            ZELK_TRY(pad, read_token_varint(c));
            if (pad > NAME_TEMPLATE_MAX_PAD)
                return make_err(NamesError::malformed("name-template counter pad too large"));
            tmpl.columns.emplace_back(TemplateCounter{zigzag_decode(offset), pad});
        } else {
            return make_err(NamesError::malformed("bad name-template column tag"));
        }
    }
    return tmpl;
}

std::string render_template_name(const NameTemplate& tmpl, uint64_t n) {
    std::string out;
    for (const auto& col : tmpl.columns) {
        if (const auto* lit = std::get_if<TemplateLiteral>(&col)) {
            out += lit->bytes;
        } else {
            const auto& ctr = std::get<TemplateCounter>(col);
            const auto v = static_cast<int64_t>(n + static_cast<uint64_t>(ctr.offset));
            names_detail::render_padded(out, v, ctr.pad);
        }
    }
    return out;
}

}  // namespace zelk
