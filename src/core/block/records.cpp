/*
 * Turns a decoded block into output. The block is first decoded and checked by
 * `decode_block_select`, then `walk_records` cuts the concatenated bases and qualities into
 * per-record views using the lengths and hands each record to a callback. The callers use that
 * walk to build owned records (`block_records`, `assemble_records`) or to append FASTQ or FASTA
 * text to one chunk. `guard_alloc` turns memory exhaustion during that building into a Malformed
 * error.
 */
#include "core/block/records.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace zelk {

// Appends one four-line FASTQ record; the fields are copied as given, with no check for embedded
// newlines.
void write_fastq_record(std::string& text, std::string_view name, std::string_view sequence,
                        std::string_view quality) {
    text.push_back('@');
    text.append(name);
    text.push_back('\n');
    text.append(sequence);
    text.append("\n+\n", 3);
    text.append(quality);
    text.push_back('\n');
}

void write_fasta_text(std::string& text, std::string_view name, std::string_view sequence) {
    text.push_back('>');
    text.append(name);
    text.push_back('\n');
    text.append(sequence);
    text.push_back('\n');
}

}  // namespace zelk

namespace zelk {

namespace {

// The record walk shared by every output form: calls
// emit(i, name, sequence view, quality view) for each record in order.
// `name` is the block's name i (moved out) or empty.
template <typename Emit>
ArchiveResult<Unit> walk_records(DecodedBlock& b, StreamSelect select, Emit&& emit) {
    // Lengths are read only when bases or qualities are wanted; with names alone, every view stays
    // empty and `pos` never moves.
    const bool cut = select.sequence || select.quality;
    const uint64_t n = b.record_count;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t end = pos;
        std::string_view seq;
        std::string_view qual;
        if (cut) {
            // The block decode guarantees n lengths whenever one is used; a
            // shorter list is still refused here rather than read past.
            if (i >= b.lengths.size()) return make_err(ArchiveError::malformed("block stream length disagreement"));
            uint64_t len = b.lengths[i];
            if (len > UINT64_MAX - pos) return make_err(ArchiveError::malformed("read length overflow"));
            // For example, lengths {3, 5} give record 0 bytes [0,3) and record 1 bytes [3,8); with
            // only 7 bases, record 1 fails the check below.
            end = pos + len;
        }
        if (select.sequence) {
            if (end > b.bases.size()) {
                return make_err(ArchiveError::malformed("sequence shorter than declared read lengths"));
            }
            seq = std::string_view(reinterpret_cast<const char*>(b.bases.data()) + pos, end - pos);
        }
        if (select.quality) {
            if (end > b.quality.size()) {
                return make_err(ArchiveError::malformed("quality shorter than declared read lengths"));
            }
            qual = std::string_view(reinterpret_cast<const char*>(b.quality.data()) + pos, end - pos);
        }
        std::string name;
        if (select.names) {
            if (i >= b.names.size()) return make_err(ArchiveError::malformed("block stream length disagreement"));
            // The name is moved out of the block, so a second walk of the same block would see
            // empty names.
            name = std::move(b.names[i]);
        }
        emit(std::move(name), seq, qual);
        pos = end;
    }
    return Unit{};
}

// Summed only to size the text reservation before the walk.
uint64_t total_name_bytes(const DecodedBlock& b) {
    uint64_t t = 0;
    for (const std::string& s : b.names) t += s.size();
    return t;
}

template <typename F>
auto guard_alloc(F&& f) -> decltype(f()) {
    // Memory exhaustion while building records or text is reported with the same Malformed text
    // that the block decode uses.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("block too large to allocate"));
    }
}

}  // namespace

Result<Unit, IoError> write_fasta_record(BufferedOutput& out, FastqRecord record) {
    const FastqRecord r = std::move(record);
    // An Io error is passed through unchanged; any other archive error becomes an IoError carrying
    // that error's text.
    auto io = [](ArchiveResult<Unit> st) -> Result<Unit, IoError> {
        if (st.ok()) return Unit{};
        if (const IoError* e = st.error().io()) return make_err(*e);
        return make_err(IoError::other(st.error().to_string()));
    };
    // The five pieces go out in order and stop at the first failed write; the quality is never
    // written.
    for (auto piece : {std::string_view(">"), std::string_view(r.name), std::string_view("\n"),
                       std::string_view(r.sequence), std::string_view("\n")}) {
        auto st = io(out.write(piece.data(), piece.size()));
        if (!st.ok()) return st;
    }
    return Unit{};
}

ArchiveResult<std::vector<FastqRecord>> block_records(DecodedBlock& block, StreamSelect select) {
    return guard_alloc([&]() -> ArchiveResult<std::vector<FastqRecord>> {
        std::vector<FastqRecord> out;
        // With a stream decoded, the count was checked against what that
        // stream produced; with none, it is only the payload's word, so the
        // vector grows as records are made instead.
        const bool backed = select.names || select.sequence || select.quality;
        // For example, a payload that claims 10^9 records with no stream selected reserves only
        // 4096 slots.
        out.reserve(static_cast<size_t>(backed ? block.record_count : std::min<uint64_t>(block.record_count, 4096)));
        ZELK_CHECK(walk_records(block, select, [&](std::string name, std::string_view seq, std::string_view qual) {
            out.push_back(FastqRecord{std::move(name), std::string(seq), std::string(qual)});
        }));
        return out;
    });
}

ArchiveResult<std::vector<FastqRecord>> assemble_records(std::span<const uint8_t> payload, const ReferenceFrame* ref,
                                                         StreamSelect select) {
    ZELK_TRY(block, decode_block_select(payload, ref, select));
    return block_records(block, select);
}

ArchiveResult<FastqChunk> decode_block_fastq(std::span<const uint8_t> payload, const ReferenceFrame* ref) {
    const StreamSelect all = StreamSelect::all();
    ZELK_TRY(block, decode_block_select(payload, ref, all));
    return guard_alloc([&]() -> ArchiveResult<FastqChunk> {
        FastqChunk chunk;
        chunk.records = block.record_count;
        // The estimate adds 6 bytes per record for '@', '\n', "\n+\n" and the final '\n'; twice
        // the bases leaves room for each base plus an equal-length quality.
        chunk.text.reserve(block.quality.size() + 2 * block.bases.size() + total_name_bytes(block) +
                           6 * block.record_count);
        ZELK_CHECK(walk_records(block, all, [&](std::string name, std::string_view seq, std::string_view qual) {
            write_fastq_record(chunk.text, name, seq, qual);
        }));
        return chunk;
    });
}

ArchiveResult<FastqChunk> decode_block_fasta(std::span<const uint8_t> payload, const ReferenceFrame* ref) {
    const StreamSelect sel = StreamSelect::fasta();
    ZELK_TRY(block, decode_block_select(payload, ref, sel));
    return guard_alloc([&]() -> ArchiveResult<FastqChunk> {
        FastqChunk chunk;
        chunk.records = block.record_count;
        // The estimate adds 3 bytes per record for '>' and the two newlines.
        chunk.text.reserve(block.bases.size() + total_name_bytes(block) + 3 * block.record_count);
        ZELK_CHECK(walk_records(block, sel, [&](std::string name, std::string_view seq, std::string_view) {
            write_fasta_text(chunk.text, name, seq);
        }));
        return chunk;
    });
}

}  // namespace zelk
