// Long-read tile codec (sequence codec 4).
//
// Each read is tiled, left to right, from segments: a literal run of 2-bit
// codes, or a copy of a span of an earlier read of the same stream (d reads
// back, from either strand, from a start offset), corrected on the fly with
// the overlap codec's four edit operations and its models. Reads are rebuilt
// strictly in order and each is placed in the output before the next starts,
// so later reads copy from earlier ones as they stand there (before the
// exception pass, which runs once at the end).
#include <algorithm>
#include <cstring>

#include "dna/bases.h"
#include "lroverlap/lroverlap_internal.h"

namespace zelk {

using lro::kMalformed;
using lro::sat_add;
using lro::StringReader;

namespace {

// Appends the `span` bases of one copy segment to `buf`, decoding its edit
// operations against `ref`. False on a missing varint, an insertion longer
// than the segment still misses, or a segment that does not come out at
// exactly `span` bases.
bool decode_copy_segment(lro::EditStreams& e, std::span<const uint8_t> ref, uint64_t span,
                         std::vector<uint8_t>& buf) {
    const uint64_t len = ref.size();
    const size_t before = buf.size();
    uint64_t c = 0, g = 0;
    unsigned prev = 4;
    while (g < span) {
        const unsigned op = e.decode_op();
        switch (op) {
            case 0: {
                uint64_t n;
                if (!e.match_lengths.next_varint(n)) return false;
                const uint64_t end = std::min(sat_add(c, n), len);
                const uint64_t from = std::min(c, len);
                buf.insert(buf.end(), ref.begin() + static_cast<ptrdiff_t>(from),
                           ref.begin() + static_cast<ptrdiff_t>(end));
                if (n > 0) {
                    uint64_t last;
                    prev = (!__builtin_add_overflow(c, n - 1, &last) && last < len) ? base_code(ref[last]) : 4;
                }
                g = sat_add(g, n);
                c = sat_add(c, n);
                break;
            }
            case 1: {
                const unsigned s = e.decode_sub(c < len ? base_code(ref[c]) : 4);
                buf.push_back(lro::symbol_base(s));
                prev = s;
                g += 1;
                c = sat_add(c, 1);
                break;
            }
            case 2: {
                uint64_t n;
                if (!e.indel_lengths.next_varint(n) || n > span - g) return false;
                for (uint64_t k = 0; k < n; ++k) {
                    const unsigned s = e.decode_ins(prev);
                    buf.push_back(lro::symbol_base(s));
                    prev = s;
                }
                g += n;
                break;
            }
            default: {
                uint64_t n;
                if (!e.indel_lengths.next_varint(n)) return false;
                c = sat_add(c, n);
                break;
            }
        }
        e.finish_op(op);
    }
    return g == span && buf.size() - before == span;
}

}  // namespace

LrResult<DecodedSequences> decode_lrt(std::span<const uint8_t> payload) {
    if (payload.size() < 4 || std::memcmp(payload.data(), "LRT", 3) != 0 || payload[3] != 1)
        return make_err(kMalformed);
    uint64_t pos = 4;
    ZELK_TRY(layout, parse_read_layout(payload, pos, payload.size()));

    StringReader sources{}, spans{}, strands{}, starts{}, runs{};
    ZELK_CHECK(lro::read_strings(payload, pos, {&sources, &spans, &strands, &starts, &runs}));
    ZELK_TRY(tail, lro::read_payload_tail(payload, pos));
    lro::EditStreams& edits = *tail.edits;
    const std::span<const uint8_t> literal = tail.literal;

    ZELK_TRY(output, lro::alloc_output(layout.total));
    std::vector<uint8_t> buf, flipped;
    uint64_t literal_pos = 0;

    for (uint64_t i = 0; i < layout.n_reads; ++i) {
        const uint64_t len = layout.lengths[i];
        buf.clear();
        buf.reserve(len);
        while (buf.size() < len) {
            const uint64_t missing = len - buf.size();
            uint64_t d;
            if (!sources.next_varint(d)) return make_err(kMalformed);
            if (d == 0) {
                uint64_t n;
                if (!runs.next_varint(n) || n > missing) return make_err(kMalformed);
                if (!lro::take_literal(literal, literal_pos, n, buf)) return make_err(kMalformed);
                continue;
            }
            uint8_t strand;
            uint64_t span, start;
            if (d > i || !strands.next_byte(strand)) return make_err(kMalformed);
            if (!spans.next_varint(span) || span > missing) return make_err(kMalformed);
            if (!starts.next_varint(start)) return make_err(kMalformed);
            const uint64_t j = i - d;
            // Read j is final in the output and nothing writes there while
            // read i is built, so the forward strand needs no copy.
            std::span<const uint8_t> source(output.data() + layout.offsets[j], layout.lengths[j]);
            if (strand != 0) {
                flipped = reverse_complement(source);
                source = flipped;
            }
            if (start > source.size()) return make_err(kMalformed);
            if (!decode_copy_segment(edits, source.subspan(start), span, buf)) return make_err(kMalformed);
        }
        if (len > 0) std::memcpy(output.data() + layout.offsets[i], buf.data(), len);
    }

    ZELK_CHECK(lro::finish_output(output, tail));
    return DecodedSequences{std::move(layout.lengths), std::move(output)};
}

}  // namespace zelk
