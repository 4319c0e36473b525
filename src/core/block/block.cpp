#include "core/block/block.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <new>
#include <optional>

#include "bytes/endian.h"
#include "bytes/parallel.h"
#include "fqzcomp/quality.h"
#include "tokenizer/names.h"

namespace zelk {

namespace {

void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads a u32 length field at `pos` and the stream it announces; both must
// lie within the payload.
bool take_stream(std::span<const uint8_t> payload, size_t& pos, std::span<const uint8_t>& out) {
    if (payload.size() - pos < 4) return false;
    uint32_t len = le32(payload.data() + pos);
    pos += 4;
    if (payload.size() - pos < len) return false;
    out = payload.subspan(pos, len);
    pos += len;
    return true;
}

}  // namespace

ArchiveResult<BlockPayload> parse_block_payload(std::span<const uint8_t> payload) {
    if (payload.size() < BLOCK_PAYLOAD_FIXED_LEN) return make_err(ArchiveError::truncated());
    const uint8_t* p = payload.data();
    BlockPayload b;
    b.names_digest = le64(p);
    b.sequence_digest = le64(p + 8);
    b.quality_digest = le64(p + 16);
    b.record_count = le32(p + 24);
    size_t pos = 28;
    if (!take_stream(payload, pos, b.names)) return make_err(ArchiveError::truncated());
    if (!take_stream(payload, pos, b.sequence)) return make_err(ArchiveError::truncated());
    if (!take_stream(payload, pos, b.quality)) return make_err(ArchiveError::truncated());
    if (pos != payload.size()) {
        return make_err(ArchiveError::malformed("block payload has trailing bytes after the three streams"));
    }
    return b;
}

uint64_t names_digest(uint64_t n, std::span<const std::string> names) {
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    uint8_t buf[8];
    put_le64(buf, n);
    XXH3_64bits_update(&st, buf, 8);
    for (const std::string& name : names) {
        put_le32(buf, static_cast<uint32_t>(name.size()));
        XXH3_64bits_update(&st, buf, 4);
        XXH3_64bits_update(&st, name.data(), name.size());
    }
    return XXH3_64bits_digest(&st);
}

uint64_t column_digest(uint64_t n, std::span<const uint32_t> lengths, std::span<const uint8_t> bytes) {
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    uint8_t buf[8];
    put_le64(buf, n);
    XXH3_64bits_update(&st, buf, 8);
    // The lengths are u32 in memory; feed them little-endian in runs through
    // a small staging buffer rather than one update per length.
    uint8_t stage[1024];
    size_t fill = 0;
    for (uint32_t len : lengths) {
        put_le32(stage + fill, len);
        fill += 4;
        if (fill == sizeof stage) {
            XXH3_64bits_update(&st, stage, fill);
            fill = 0;
        }
    }
    if (fill) XXH3_64bits_update(&st, stage, fill);
    XXH3_64bits_update(&st, bytes.data(), bytes.size());
    return XXH3_64bits_digest(&st);
}

BlockDigests block_stream_digests(uint64_t n, std::span<const std::string> names, std::span<const uint32_t> lengths,
                                  std::span<const uint8_t> bases, std::span<const uint8_t> quality) {
    return {names_digest(n, names), column_digest(n, lengths, bases), column_digest(n, lengths, quality)};
}

namespace {

using NamesResult = Result<std::vector<std::string>, NamesError>;
using QualityResult = Result<DecodedQualities, QualityError>;

ArchiveResult<DecodedBlock> decode_block_impl(std::span<const uint8_t> payload, const ReferenceFrame* ref,
                                              StreamSelect select) {
    ZELK_TRY(p, parse_block_payload(payload));
    const bool needs_bases = quality_needs_sequence(p.quality);
    const bool do_names = select.names;
    const bool do_quality = select.quality;
    const bool do_sequence = select.sequence || (select.quality && needs_bases);

    std::optional<NamesResult> names;
    std::optional<ArchiveResult<DecodedSequences>> seq;
    std::optional<QualityResult> qual;

    // A quality stream whose header declares more than the block holds (more
    // reads, or more qualities than the decoded bases) is not decoded: a few
    // header bytes may declare 2^34 bytes. The block then fails where that
    // would have been found after decoding it, with the same error. A stream
    // that declares less costs no more than the block backs: it is decoded,
    // and the checks below and the record walk report it.
    enum class Refused { No, Count, Total };
    Refused refused = Refused::No;
    const std::optional<QualityDeclared> declared =
        do_quality && !needs_bases ? quality_declared(p.quality) : std::nullopt;

    auto run_sequence = [&] { seq.emplace(decode_sequence_stream(p.sequence, ref)); };
    auto run_quality_alone = [&] { qual.emplace(decode_qualities(p.quality, std::span<const uint8_t>())); };
    auto branch_a = [&] {
        if (do_names) names.emplace(decode_names(p.names));
    };
    auto branch_b = [&] {
        if (do_quality && needs_bases) {
            // The quality model reads the bases: strictly sequence first (and
            // it refuses a declared total other than theirs before decoding).
            run_sequence();
            if (seq->ok()) qual.emplace(decode_qualities(p.quality, seq->value().bases));
        } else if (do_sequence && do_quality) {
            // Side by side when both heads declare the same total; otherwise
            // the decoded bases decide whether the qualities are worth it.
            if (!declared || sequence_declared_total(p.sequence) == declared->total) {
                pool_parallel_invoke(run_sequence, run_quality_alone);
            } else {
                run_sequence();
                if (!seq->ok()) return;  // the sequence error wins anyway
                const DecodedSequences& s = seq->value();
                // Fewer qualities than bases are decoded: they may still pass
                // the digest, and the record walk then finds the short record.
                // More reads than the sequence holds stay refused: a repeated
                // length reserves up to 2^28 of them from a few bytes.
                if (declared->total > s.bases.size() ||
                    (declared->total < s.bases.size() && declared->read_count > s.lengths.size()))
                    refused = Refused::Total;
                else
                    run_quality_alone();
            }
        } else if (do_sequence) {
            run_sequence();
        } else if (do_quality) {
            // The quality's own lengths stand for the records here; fewer
            // than the block's are decoded and fail the count check below.
            if (declared && declared->read_count > p.record_count)
                refused = Refused::Count;
            else
                run_quality_alone();
        }
    };
    if (do_names && (do_sequence || do_quality)) {
        pool_parallel_invoke(branch_a, branch_b);
    } else {
        branch_a();
        branch_b();
    }

    // Decode errors in stream order, whichever branch finished first.
    if (names && !names->ok()) return make_err(ArchiveError(names->error()));
    if (seq && !seq->ok()) return make_err(std::move(*seq).error());
    if (qual && !qual->ok()) return make_err(ArchiveError(qual->error()));

    const uint64_t n = p.record_count;
    auto disagree = [] { return make_err(ArchiveError::malformed("block stream length disagreement")); };
    if (names && names->value().size() != n) return disagree();
    if (refused == Refused::Count) return disagree();
    const std::vector<uint32_t>* lengths = nullptr;
    if (seq) {
        lengths = &seq->value().lengths;
    } else if (qual) {
        lengths = &qual->value().lengths;
    }
    if (lengths && lengths->size() != n) return disagree();

    if (names && names_digest(n, names->value()) != p.names_digest) {
        return make_err(ArchiveError::crc_mismatch("block names digest"));
    }
    if (seq && column_digest(n, *lengths, seq->value().bases) != p.sequence_digest) {
        return make_err(ArchiveError::crc_mismatch("block sequence digest"));
    }
    // A stream refused beside the bases fails where its digest is compared
    // (a total above theirs gives other bytes to hash).
    if (refused == Refused::Total ||
        (qual && column_digest(n, *lengths, qual->value().qualities) != p.quality_digest)) {
        return make_err(ArchiveError::crc_mismatch("block quality digest"));
    }

    DecodedBlock out;
    out.record_count = n;
    if (names) out.names = std::move(names->value());
    if (seq) {
        out.lengths = std::move(seq->value().lengths);
        if (select.sequence) out.bases = std::move(seq->value().bases);
    } else if (qual) {
        out.lengths = std::move(qual->value().lengths);
    }
    if (qual) out.quality = std::move(qual->value().qualities);
    return out;
}

}  // namespace

ArchiveResult<DecodedBlock> decode_block_select(std::span<const uint8_t> payload, const ReferenceFrame* ref,
                                                StreamSelect select) {
    // The decoders bound what they reserve by their input, but a large valid
    // block can still exhaust memory; that must not escape as an exception.
    try {
        return decode_block_impl(payload, ref, select);
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("block too large to allocate"));
    }
}

}  // namespace zelk
