// Decoded records and their text forms.
//
// A decoded block holds its streams as parallel columns (names, per-read
// lengths, concatenated bases, concatenated qualities). The record walk cuts
// the columns into `FastqRecord`s or renders them straight to FASTQ text.
// FASTQ text of a record: "@" name LF sequence LF "+" LF quality LF; the
// separator line is always a lone "+". FASTA text: ">" name LF sequence LF,
// the whole sequence on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/block.h"
#include "core/block/buffered_output.h"
#include "core/block/stream_select.h"

namespace zelk {

// One decoded read. A field whose stream was not selected is empty.
// Records are moved from producer to consumer, never shared.
struct FastqRecord {
    std::string name;  // without the leading '@'
    std::string sequence;
    std::string quality;
};

// The FASTQ text of one block and its record count.
struct FastqChunk {
    std::string text;
    uint64_t records = 0;
};

// Where record-producing decodes hand their records. `consume` takes the
// record by value (it is moved in); an error stops the decode, which returns
// it as an `ArchiveError` of kind Io.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual Result<Unit, IoError> consume(FastqRecord record) = 0;
};

// Appends one FASTQ record to `text`. Cannot fail.
void write_fastq_record(std::string& text, std::string_view name, std::string_view sequence,
                        std::string_view quality);

// Appends one single-line FASTA record to `text`. Cannot fail.
void write_fasta_text(std::string& text, std::string_view name, std::string_view sequence);

// Writes one FASTA record (">" name LF sequence LF) through `out`, stopping
// at the first write error; the record is consumed either way.
Result<Unit, IoError> write_fasta_record(BufferedOutput& out, FastqRecord record);

// The RecordSink of FASTA output: each record to `write_fasta_record`.
class FastaRecordSink final : public RecordSink {
public:
    explicit FastaRecordSink(BufferedOutput& out) : out_(out) {}
    Result<Unit, IoError> consume(FastqRecord record) override { return write_fasta_record(out_, std::move(record)); }

private:
    BufferedOutput& out_;
};

// Cuts a decoded block into records under `select`. For each record, with
// pos the running offset: when the sequence or quality is selected, end =
// pos + lengths[i] ("read length overflow" past 2^64); the sequence is
// bases[pos, end) ("sequence shorter than declared read lengths" when end is
// past the bases); the quality is quality[pos, end) ("quality shorter than
// declared read lengths"); the name is moved out of the block. The first
// failing record fails the whole block (Malformed) and nothing is returned.
ArchiveResult<std::vector<FastqRecord>> block_records(DecodedBlock& block, StreamSelect select);

// Decodes one block payload (plaintext, borrowed) with `select` and returns
// its records in order. `ref` as for `decode_block_select`.
ArchiveResult<std::vector<FastqRecord>> assemble_records(std::span<const uint8_t> payload, const ReferenceFrame* ref,
                                                         StreamSelect select);

// Decodes one block with all three streams and renders it as FASTQ text.
ArchiveResult<FastqChunk> decode_block_fastq(std::span<const uint8_t> payload, const ReferenceFrame* ref);

// Decodes names and sequence of one block (the quality stream is neither
// decoded nor checked) and renders it as single-line FASTA text.
ArchiveResult<FastqChunk> decode_block_fasta(std::span<const uint8_t> payload, const ReferenceFrame* ref);

}  // namespace zelk
