// The codec byte of a sequence stream and the small container of codec 3.
#include "bytes/byte_cursor.h"
#include "lroverlap/lroverlap.h"
#include "seq/sequence.h"

namespace zelk {

namespace {

// Codec bytes above this value are rejected before the switch, so the cast there only ever sees 0
// to 4.
constexpr uint8_t kMaxCodec = 4;
constexpr uint64_t kLengthReserveCap = 0x100000;

// The product saturates at UINT64_MAX, so an enormous payload size yields a cap that is never
// exceeded instead of wrapping to a small one.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// This converts a long-read error into an archive error and moves the decoded value out.
ArchiveResult<DecodedSequences> from_long_read(LrResult<DecodedSequences> r) {
    if (!r) return make_err(ArchiveError(r.error()));
    return std::move(r).value();
}

}  // namespace

// The container holds a contig count, that many varint lengths, the base count, and then the
// reflzma-coded bases in the rest of the payload.
SeqResult<DecodedSequences> decode_reflzma_container(std::span<const uint8_t> payload) {
    ByteCursor c(payload);
    auto n = next_varint(c);
    if (!n) return make_err(SeqError{"reflzma: bad contig count"});
    // The whole coded stream is the payload plus its codec byte.
    if (*n > payload.size() + 1) return make_err(SeqError{"reflzma: implausible contig count"});

    DecodedSequences out;
    out.lengths.reserve(static_cast<size_t>(std::min(*n, kLengthReserveCap)));
    uint64_t sum = 0;  // at most 2^64 / 2^32 lengths would be needed to wrap it
    for (uint64_t i = 0; i < *n; ++i) {
        auto len = next_varint(c);
        if (!len) return make_err(SeqError{"reflzma: bad contig len"});
        // Lengths are kept as their low 32 bits, and the sum adds the same truncated values, so
        // the check below compares what is stored.
        out.lengths.push_back(static_cast<uint32_t>(*len));
        sum += static_cast<uint32_t>(*len);
    }
    auto n_bases = next_varint(c);
    if (!n_bases) return make_err(SeqError{"reflzma: bad n_bases"});
    // The bound is (payload + 1) * 2^18. For example, a 999-byte payload allows at most 1000 *
    // 262144 = 262,144,000 bases.
    if (*n_bases > saturating_mul(payload.size() + 1, uint64_t{1} << 18))
        return make_err(SeqError{"reflzma: declared length exceeds capacity"});

    ZELK_TRY(bases, reflzma_decode(rest(c), *n_bases));
    // The sum of the lengths must equal the number of bases decoded.
    if (sum != bases.size()) return make_err(SeqError{"reflzma: block length/seq disagreement"});
    out.bases = std::move(bases);
    return out;
}

// This reads only the stream headers to report the declared base count without decoding the bases.
// It returns nullopt for an empty stream, an unknown codec or an unreadable header.
std::optional<uint64_t> sequence_declared_total(std::span<const uint8_t> coded) {
    if (coded.empty()) return std::nullopt;
    const std::span<const uint8_t> payload = coded.subspan(1);
    switch (coded[0]) {
        case static_cast<uint8_t>(SeqCodec::NucleotideCm):
            return nucleotide_cm_declared_total(payload);
        case static_cast<uint8_t>(SeqCodec::RefLzma): {
            ByteCursor c(payload);
            auto n = next_varint(c);
            // The contig count is bounded by the payload size, and the length varints are then
            // skipped, not stored.
            if (!n || *n > payload.size()) return std::nullopt;
            for (uint64_t i = 0; i < *n; ++i)
                if (!next_varint(c)) return std::nullopt;
            auto n_bases = next_varint(c);
            if (!n_bases) return std::nullopt;
            return *n_bases;
        }
        case static_cast<uint8_t>(SeqCodec::LrOverlap):
        case static_cast<uint8_t>(SeqCodec::LrOverlapShared):
        case static_cast<uint8_t>(SeqCodec::LrTile): {
            // Three magic bytes and a mode byte, then read count and total.
            if (payload.size() < 4) return std::nullopt;
            // The cursor starts past those four bytes, and the read count is read only to be
            // skipped.
            ByteCursor c(payload.data(), payload.size(), 4);
            if (!next_varint(c)) return std::nullopt;
            auto total = next_varint(c);
            if (!total) return std::nullopt;
            return *total;
        }
        default:
            return std::nullopt;
    }
}

// The first byte selects the codec and the rest is the payload. Sequence-layer errors are wrapped
// as archive errors.
ArchiveResult<DecodedSequences> decode_sequence_stream(std::span<const uint8_t> coded, const ReferenceFrame* frame) {
    if (coded.empty()) return make_err(ArchiveError::malformed("empty sequence stream"));
    const uint8_t codec = coded[0];
    if (codec > kMaxCodec) return make_err(ArchiveError::unsupported_codec("sequence", codec));
    const std::span<const uint8_t> payload = coded.subspan(1);

    switch (static_cast<SeqCodec>(codec)) {
        case SeqCodec::NucleotideCm: {
            auto r = decode_nucleotide_cm(payload);
            if (!r) return make_err(ArchiveError(r.error()));
            return std::move(r).value();
        }
        case SeqCodec::RefLzma: {
            auto r = decode_reflzma_container(payload);
            if (!r) return make_err(ArchiveError(r.error()));
            return std::move(r).value();
        }
        case SeqCodec::LrOverlap:
            return from_long_read(decode_lro(payload, codec, nullptr));
        case SeqCodec::LrOverlapShared:
            // The shared-reference codec decodes against the archive's reference contigs, so it
            // fails without a frame.
            if (frame == nullptr)
                return make_err(
                    ArchiveError::malformed("shared-reference sequence block but no reference frame in the archive"));
            return from_long_read(decode_lro(payload, codec, &frame->contigs));
        case SeqCodec::LrTile:
            return from_long_read(decode_lrt(payload));
    }
    // This is reached for a codec byte within 0 to 4 that no case above handles.
    return make_err(ArchiveError::unsupported_codec("sequence", codec));
}

}  // namespace zelk
