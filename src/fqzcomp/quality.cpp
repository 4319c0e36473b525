// Quality stream header parse and dispatch to the mode decoders.
//
// Layout: version (2), binning tag, context mode, alphabet size A, the A
// alphabet bytes, (modes 4, 6) 2A quantizer bytes, (modes 5, 6) the chunk
// table, the read lengths, then the payload. The checks run strictly in
// stream order so that a damaged stream always reports its first fault.
#include <algorithm>
#include <new>

#include "fqzcomp/quality.h"
#include "fqzcomp/quality_internal.h"

namespace zelk {

namespace {

// Shared by every header step that runs out of bytes, so a cut in the fixed bytes, the chunk table
// or the length flag all report the same text.
constexpr const char* kTruncatedHeader = "truncated header";
constexpr const char* kLengthCountTooLarge = "length count too large to allocate";

// Wraps QualityError::malformed so that each early return below stays a single call.
QualityError malformed(const char* d) { return QualityError::malformed(d); }

}  // namespace

// Tags 0..5 map one to one onto the enumerators. Tag 6 and above yield nothing, the same bound as
// the `coded[1] > 5` header checks.
std::optional<QualityBinning> quality_binning_from_tag(uint8_t tag) {
    if (tag > 5) return std::nullopt;
    return static_cast<QualityBinning>(tag);
}

const char* quality_binning_name(QualityBinning b) {
    switch (b) {
        case QualityBinning::Lossless: return "lossless";
        case QualityBinning::Bin8: return "bin8";
        case QualityBinning::Bin4: return "bin4";
        case QualityBinning::Bin2: return "bin2";
        case QualityBinning::Ont: return "ont";
        case QualityBinning::Hifi: return "hifi";
    }
    // Reached only for a value outside the six enumerators, for example one cast from a raw byte,
    // which is then named as lossless.
    return "lossless";
}

// "none" is an extra spelling tried first. Then each of the six names from quality_binning_name is
// compared, so "lossless" also gives Lossless. Any other text, including other letter cases, gives
// nothing.
std::optional<QualityBinning> parse_quality_binning(std::string_view name) {
    if (name == "none") return QualityBinning::Lossless;
    for (uint8_t t = 0; t <= 5; ++t) {
        const auto b = static_cast<QualityBinning>(t);
        if (name == quality_binning_name(b)) return b;
    }
    return std::nullopt;
}

bool quality_needs_sequence(std::span<const uint8_t> coded) {
    // Looks at three bytes only. The binning tag is skipped, and any nonzero mode byte answers
    // true, supported or not.
    return coded.size() >= 3 && coded[0] == QUALITY_STREAM_VERSION && coded[2] != 0;
}

// t0 keeps the full value, t1 drops three low bits and t2 drops four. For example, v = 37 gives t0
// 37, t1 4 and t2 2.
QualityQuantizers identity_quantizers() {
    QualityQuantizers q;
    for (unsigned v = 0; v < 256; ++v) {
        q.t0[v] = static_cast<uint8_t>(v);
        q.t1[v] = static_cast<uint8_t>(v >> 3);
        q.t2[v] = static_cast<uint8_t>(v >> 4);
    }
    return q;
}

QualityQuantizers parse_quantizers(std::span<const uint8_t> pairs, std::span<const uint8_t> alphabet) {
    // Only the offsets of alphabet symbols are set; every other entry stays zero. n stops at the
    // shorter of the alphabet and the pair count. Example: pair (0x85, 0x2D) gives t0 = 0x85 &
    // 0x3F = 5, t1 = (45 >> 3) & 7 = 5 and t2 = 45 & 3 = 1.
    QualityQuantizers q;  // all zero
    const size_t n = std::min(alphabet.size(), pairs.size() / 2);
    for (size_t j = 0; j < n; ++j) {
        // The offset from alphabet[0] is taken mod 256, so a symbol below alphabet[0] wraps to a
        // high index.
        const uint8_t v = static_cast<uint8_t>(alphabet[j] - alphabet[0]);
        const uint8_t b0 = pairs[2 * j];
        const uint8_t b1 = pairs[2 * j + 1];
        q.t0[v] = b0 & 0x3F;
        q.t1[v] = (b1 >> 3) & 7;
        q.t2[v] = b1 & 3;
    }
    return q;
}

Result<ChunkTable, QualityError> parse_chunk_table(ByteCursor& c) {
    // The table is a variant byte, a segment-count varint, a warmup varint, then one length varint
    // per segment. The cursor ends just past the last of these.
    if (c.at_end()) return make_err(malformed(kTruncatedHeader));
    const uint8_t variant = c.data[c.pos++];
    if (variant != static_cast<uint8_t>(QualityChunkVariant::Adaptive) &&
        variant != static_cast<uint8_t>(QualityChunkVariant::Frozen))
        return make_err(QualityError::chunk_variant(variant));
    auto count = next_varint(c);
    if (!count) return make_err(malformed(count.error()));
    // Bounding the count to 2..4096 first keeps the reserve below small, whatever the stream
    // declares.
    if (*count < CHUNK_SEGMENTS_MIN || *count > CHUNK_SEGMENTS_MAX)
        return make_err(malformed("chunk segment count out of range"));
    auto warmup = next_varint(c);
    if (!warmup) return make_err(malformed(warmup.error()));
    ChunkTable t;
    t.variant = variant;
    t.segment_count = *count;
    t.warmup_length = *warmup;
    t.segment_lengths.reserve(*count);  // at most 4096
    // Segment lengths are not checked against the payload size here. A list cut short fails with
    // the varint reader's error.
    for (uint64_t i = 0; i < *count; ++i) {
        auto len = next_varint(c);
        if (!len) return make_err(malformed(len.error()));
        t.segment_lengths.push_back(*len);
    }
    return t;
}

Result<std::vector<uint32_t>, QualityError> parse_read_lengths(ByteCursor& c) {
    // The list is a count varint, a flag byte, then one shared length (flag nonzero) or one varint
    // per read (flag zero).
    auto count = next_varint(c);
    if (!count) return make_err(malformed(count.error()));
    if (c.at_end()) return make_err(malformed(kTruncatedHeader));
    const uint64_t n = *count;
    // The flag byte is consumed even when the count is zero.
    const bool repeated = c.data[c.pos++] != 0;
    std::vector<uint32_t> lengths;
    if (n == 0) return lengths;
    try {
        if (repeated) {
            // A repeated list costs no stream bytes per read, so its count is capped at 2^28
            // before anything is built.
            if (n > READ_LENGTH_REPEAT_MAX) return make_err(malformed(kLengthCountTooLarge));
            auto v = next_varint(c);
            if (!v) return make_err(malformed(v.error()));
            // The total would be refused right after; refuse it before the
            // list is built, so a few header bytes never cost a gigabyte.
            if (n * static_cast<uint32_t>(*v) > QUALITY_TOTAL_MAX)
                return make_err(malformed("declared total length exceeds maximum"));
            // Each length keeps only the low 32 bits of its varint. Because n is below 2^28, the
            // product checked above cannot wrap 64 bits.
            lengths.assign(n, static_cast<uint32_t>(*v));
        } else {
            // Capacity is capped; beyond it the list grows only as varints
            // actually arrive, each at least one byte of the stream.
            lengths.reserve(std::min(std::max<uint64_t>(n, 4), READ_LENGTH_INITIAL_CAP));
            for (uint64_t i = 0; i < n; ++i) {
                auto v = next_varint(c);
                if (!v) return make_err(malformed(v.error()));
                // Only the low 32 bits of the varint are kept, as in the repeated form.
                lengths.push_back(static_cast<uint32_t>(*v));
            }
        }
    } catch (const std::bad_alloc&) {
        return make_err(malformed(kLengthCountTooLarge));
    } catch (const std::length_error&) {
        return make_err(malformed(kLengthCountTooLarge));
    }
    return lengths;
}

std::optional<QualityDeclared> quality_declared(std::span<const uint8_t> coded) {
    // The header checks of decode_qualities, in its order, up to the total.
    const size_t len = coded.size();
    // The first four byte checks of decode_qualities are folded into one test. Any failure yields
    // nothing rather than a kind of error.
    if (len < 4 || coded[0] != QUALITY_STREAM_VERSION || coded[1] > 5 || !quality_mode_supported(coded[2]))
        return std::nullopt;
    const uint8_t mode = coded[2];
    const uint32_t a = coded[3];
    if (a == 0 || a > QUALITY_ALPHABET_MAX || len < a + 4) return std::nullopt;
    const auto cmode = static_cast<QualityContextMode>(mode);
    uint64_t header_end = 4 + uint64_t{a};
    if (cmode == QualityContextMode::MixQuantized || cmode == QualityContextMode::ChunkedMixQuantized) {
        // The quantized modes need 2A pair bytes after the alphabet. For example, A = 40 needs 124
        // bytes before the cursor starts.
        if (len < 3 * uint64_t{a} + 4) return std::nullopt;
        header_end += 2 * uint64_t{a};
    }
    ByteCursor c(coded.data(), len, header_end);
    if (cmode == QualityContextMode::ChunkedMix || cmode == QualityContextMode::ChunkedMixQuantized) {
        // The table is parsed only to move the cursor past it; its contents are discarded.
        if (!parse_chunk_table(c).ok()) return std::nullopt;
    }
    // The read lengths, summed as parse_read_lengths would list them.
    auto count = next_varint(c);
    if (!count || c.at_end()) return std::nullopt;
    const bool repeated = c.data[c.pos++] != 0;
    QualityDeclared d;
    d.read_count = *count;
    if (d.read_count == 0) return d;
    if (repeated) {
        if (d.read_count > READ_LENGTH_REPEAT_MAX) return std::nullopt;
        auto v = next_varint(c);
        if (!v) return std::nullopt;
        d.total = d.read_count * static_cast<uint32_t>(*v);  // below 2^28 * 2^32
    } else {
        // The loop walks every varint without storing it, so a long list costs time but no memory.
        for (uint64_t i = 0; i < d.read_count; ++i) {
            auto v = next_varint(c);
            if (!v) return std::nullopt;
            d.total += static_cast<uint32_t>(*v);  // each took a byte: no wrap
        }
    }
    // The same bound that decode_qualities applies after building the list.
    if (d.total > QUALITY_TOTAL_MAX) return std::nullopt;
    return d;
}

Result<DecodedQualities, QualityError> decode_qualities(std::span<const uint8_t> coded,
                                                        std::span<const uint8_t> sequence) {
    const size_t len = coded.size();
    // Length checks are interleaved with the byte checks so that each fault gets its own message,
    // in stream order.
    if (len == 0) return make_err(malformed(kTruncatedHeader));
    if (coded[0] != QUALITY_STREAM_VERSION) return make_err(malformed("unsupported version"));
    if (len == 1) return make_err(malformed(kTruncatedHeader));
    if (coded[1] > 5) return make_err(malformed("unknown quality-binning tag"));
    if (len == 2) return make_err(malformed(kTruncatedHeader));
    const uint8_t mode = coded[2];
    if (!quality_mode_supported(mode)) return make_err(QualityError::context_mode(mode));
    if (len == 3) return make_err(malformed(kTruncatedHeader));
    const uint32_t a = coded[3];
    if (a == 0 || a > QUALITY_ALPHABET_MAX) return make_err(QualityError::alphabet_size(a));
    if (len < a + 4) return make_err(malformed(kTruncatedHeader));
    const std::span<const uint8_t> alphabet = coded.subspan(4, a);

    const auto cmode = static_cast<QualityContextMode>(mode);
    // Modes 4 and 6 carry quantizer pairs, and modes 5 and 6 carry a chunk table.
    const bool quantized = cmode == QualityContextMode::MixQuantized || cmode == QualityContextMode::ChunkedMixQuantized;
    const bool chunked = cmode == QualityContextMode::ChunkedMix || cmode == QualityContextMode::ChunkedMixQuantized;
    uint64_t header_end = 4 + uint64_t{a};
    std::span<const uint8_t> pairs;
    if (quantized) {
        if (len < 3 * uint64_t{a} + 4) return make_err(malformed(kTruncatedHeader));
        // The pairs start right after the A alphabet bytes. The length test above guarantees all
        // 2A of them are present.
        pairs = coded.subspan(header_end, 2 * a);
        header_end += 2 * uint64_t{a};
    }

    ByteCursor cur(coded.data(), len, header_end);
    ChunkTable table;
    if (chunked) {
        // Only modes 5 and 6 read a table. Otherwise it stays default-constructed and is never
        // used, since only decode_chunked takes it.
        ZELK_TRY(t, parse_chunk_table(cur));
        table = std::move(t);
    }
    ZELK_TRY(lengths, parse_read_lengths(cur));

    uint64_t total = 0;
    for (const uint32_t l : lengths) {
        // The sum of the 32-bit lengths is checked for 64-bit overflow before it is compared with
        // the 2^34 bound.
        if (__builtin_add_overflow(total, uint64_t{l}, &total))
            return make_err(malformed("total length overflows usize"));
    }
    if (total > QUALITY_TOTAL_MAX) return make_err(malformed("declared total length exceeds maximum"));
    // Modes 1, 3, 4, 5 and 6 need the bases, exactly one per quality byte. Mode 0 ignores
    // `sequence` whatever its size.
    if (quality_mode_needs_sequence(mode) && sequence.size() != total)
        return make_err(malformed("sequence context requires the decoded sequence"));

    std::vector<uint8_t> out;
    try {
        // Modes 0 and 1 append to `out`, so they only reserve. The mixing modes index into a
        // buffer that is already full size.
        if (mode <= 1) {
            out.reserve(total);
        } else {
            out.resize(total);  // zero-filled; the mixing decoders write in place
        }
    } catch (const std::bad_alloc&) {
        return make_err(malformed("declared total length too large to allocate"));
    } catch (const std::length_error&) {
        return make_err(malformed("declared total length too large to allocate"));
    }

    // The payload is everything after the read lengths, trailing bytes included.
    const std::span<const uint8_t> payload = rest(cur);
    // The decoders allocate their model tables; a failed allocation there
    // (or in the task scheduler) is reported, not thrown past this call.
    try {
    switch (cmode) {
        case QualityContextMode::ContextModel:
        case QualityContextMode::ContextModelSeq: {
            // Only the context-model modes read the payload through a RangeDecoder built here.
            // Mode 1 also passes a pointer to the bases.
            RangeDecoder rd(payload);
            ZELK_CHECK(fqz::decode_quality_cm(lengths, rd, alphabet,
                                              cmode == QualityContextMode::ContextModelSeq ? &sequence : nullptr,
                                              out));
            break;
        }
        case QualityContextMode::Mix:
        case QualityContextMode::MixQuantized: {
            // Mode 3 uses the fixed shift tables, and mode 4 builds them from the header pairs.
            const QualityQuantizers q = quantized ? parse_quantizers(pairs, alphabet) : identity_quantizers();
            ZELK_CHECK(fqz::decode_quality_mix(lengths, payload, sequence, alphabet, q, out));
            break;
        }
        case QualityContextMode::ChunkedMix:
        case QualityContextMode::ChunkedMixQuantized: {
            const QualityQuantizers q = quantized ? parse_quantizers(pairs, alphabet) : identity_quantizers();
            // The chunked decode also gets the total and the table, to split the reads after the
            // warmup across segments.
            ZELK_CHECK(fqz::decode_chunked(lengths, total, table, payload, sequence, alphabet, q, out));
            break;
        }
    }
    } catch (const std::bad_alloc&) {
        // Only bad_alloc is caught here. Decoder failures come back through ZELK_CHECK as error
        // values.
        return make_err(malformed("quality model too large to allocate"));
    }
    // The length list is moved into the result next to the qualities, one entry per read.
    return DecodedQualities{std::move(lengths), std::move(out)};
}

}  // namespace zelk
