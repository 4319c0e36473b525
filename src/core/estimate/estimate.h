// core/estimate: the projected archive size of FASTQ input, without writing
// an archive. Samples plain, gzip or BGZF FASTQ (zlib), detects the platform
// codes the sample's names with the tokenizer/ encoder and sizes sequences
// and qualities with context-model entropies. Uses core/container (header
// codes, byte streams), tokenizer/ and fqzcomp/.
//
// Compression estimate of FASTQ input: projects the archive size of a FASTQ
// source without writing an archive.
//
// A bounded leading sample of each source is read (plain FASTQ, gzip, or
// any run of gzip members such as BGZF). Its read names are coded with the
// archive's own names encoder, so the names size is exact for the sample; the
// sequence and quality sizes come from context-model entropies (an order-k
// nucleotide model, blended with a k-mer repeat model for long reads, and an
// order-1 quality model), weighted by the platform detected from the names
// or, failing that, from read length and mean quality.
//
// Buffer contract: every function borrows its inputs for the call only;
// results own their memory. Input bytes are untrusted: every read is bounded
// by what the input delivered, and failures are values (kind Io).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "core/container/header.h"
#include "core/container/io.h"
#include "fqzcomp/quality.h"

namespace zelk {

inline constexpr uint64_t SAMPLE_READS_DEFAULT = 1048576;
inline constexpr uint64_t SAMPLE_BATCH_MAX = 300000;
inline constexpr uint64_t SAMPLE_BASES_MAX = 0x10000000;
inline constexpr uint64_t ARCHIVE_OVERHEAD_BYTES = 52;
inline constexpr size_t PLATFORM_PROBE_READS = 16;
// The preset of `detect_platform` that asks for detection.
inline constexpr uint8_t PLATFORM_DETECT = 0xFF;
inline constexpr uint64_t LONG_READ_MEAN_MIN = 500;
inline constexpr size_t LONG_READ_PROBE_READS = 256;
inline constexpr double SHORT_READ_SEQ_FACTOR = 0.86;
inline constexpr unsigned KMER_LEN = 15;
inline constexpr uint64_t KMER_HASH_MUL = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t KMER_SAMPLE_MAX = 0x03FFFFFFFFFFFFFFull;
inline constexpr uint8_t GZIP_MAGIC[2] = {0x1F, 0x8B};

// The leading records of one source.
struct FastqSample {
    std::string names;                // name, or name + ' ' + description, per record, concatenated
    std::vector<uint32_t> name_ends;  // end offset of each record's entry in `names`
    std::vector<uint32_t> lengths;    // sequence length of each record
    std::vector<uint8_t> sequence;    // all sequence lines concatenated
    std::vector<uint8_t> quality;     // all quality lines concatenated (lengths not checked)
    uint64_t raw_bytes = 0;           // FASTQ text size of the sampled records (LF line ends)
    bool exhausted = false;           // the source was read to its end

    size_t records() const { return lengths.size(); }
    std::string_view name(size_t i) const;
};

// Summed over the sources of one estimate.
struct SourceEstimate {
    uint64_t sample_reads = 0;
    uint64_t sample_bases = 0;
    uint64_t raw_bytes = 0;
    uint64_t names_bytes = 0;
    uint64_t sequence_bytes = 0;
    uint64_t quality_bytes = 0;
    uint64_t archive_bytes = 0;
    Platform platform = Platform::Unknown;
    bool exhausted = true;
};

// ---- Input -----------------------------------------------------------------

// A source's bytes, gzip decoded when the input starts with the gzip magic
// (member after member to the end, so BGZF and concatenated files decode
// whole), behind an 8 KiB buffer.
class FastqInput {
public:
    virtual ~FastqInput() = default;
    // The buffered bytes not yet consumed; empty at the end of the input.
    // Refills the buffer when it is empty. Errors are kind Io.
    virtual ArchiveResult<std::span<const uint8_t>> fill() = 0;
    virtual void consume(size_t n) = 0;
};

// Peeks the first two bytes of `src` (short reads repeated) to choose plain
// or gzip input; the peeked bytes are served again. Errors: the source's read
// error (kind Io). Takes ownership of the source.
ArchiveResult<std::unique_ptr<FastqInput>> open_fastq_input(std::unique_ptr<InputStream> src);

// Reads records until `cap` records are held (at least one is always asked
// for), 256 MiB of sequence is held, or the input ends. Errors (kind Io):
// "invalid name prefix", "invalid description prefix", "failed to fill whole
// buffer" (input ended before a '+' line), a line longer than 4 GiB, and
// the input's own read and gzip errors.
ArchiveResult<FastqSample> read_fastq_sample(FastqInput& in, uint64_t cap);

// ---- Options ---------------------------------------------------------------

// Nucleotide context order from the effort level: 6, 7, then 8 from level 2 on.
unsigned estimate_context_order(uint8_t level);
// Records per source: min(max(1, sample_reads / sources), SAMPLE_BATCH_MAX).
uint64_t per_source_cap(uint64_t sample_reads, size_t sources);
// Binning by name, ASCII case ignored: lossless/none, bin8, bin4, bin2, ont, hifi.
std::optional<QualityBinning> estimate_binning_from_name(std::string_view name);
// `name` with ASCII letters lower-cased.
std::string ascii_lower(std::string_view name);

// ---- Platform --------------------------------------------------------------

// The platform voted by the shapes of the names (ids and comments).
Platform platform_from_names(std::span<const std::string_view> names);
// `preset` unless it is PLATFORM_DETECT; otherwise from the first 16 reads:
// names first, then read length and mean quality for long reads.
Platform detect_platform(uint8_t preset, const FastqSample& sample);

// ---- Size models -----------------------------------------------------------

struct BaseEntropy {
    double bits = 0;        // context entropy plus 8 bits per non-ACGT byte
    uint64_t non_acgt = 0;  // bytes that are not A, C, G, T (any case)
};

// The counting passes below split the reads over the process-wide oneTBB
// pool; their totals do not depend on the thread count. Read i covers the
// bytes after reads 0..i-1; bytes past the end of the buffer are not read.
BaseEntropy base_context_entropy(std::span<const uint32_t> lengths, std::span<const uint8_t> sequence, unsigned k);
// Read i's quality run is as long as its sequence; runs are cut where the
// quality bytes end (a sample may hold fewer quality than sequence bytes).
double quality_context_entropy(std::span<const uint32_t> lengths, std::span<const uint8_t> quality,
                               QualityBinning binning);
uint8_t bin_quality_score(QualityBinning binning, uint8_t q);
std::vector<uint64_t> sample_kmer_hashes(std::span<const uint32_t> lengths, std::span<const uint8_t> sequence);
double kmer_duplicate_fraction(std::vector<uint64_t> hashes);

double long_read_repeat_bits(Platform p);
double quality_size_factor(Platform p);

// The line written to standard error for a long-read source when
// ZELK_ESTIMATE_DEBUG is set (ends with a line feed).
std::string estimate_debug_line(Platform p, uint64_t bases, double dup, double h, double r, double blended);

struct SeqQualBits {
    double sequence = 0;
    double quality = 0;
};
SeqQualBits estimate_seq_qual_bits(const FastqSample& sample, unsigned k, Platform platform, QualityBinning binning);

// ceil(bits * factor) as u64, saturating (negative or NaN give 0).
uint64_t bits_to_bytes(double bits, double factor);

// The whole estimate of one sample (no records: all zero, exhausted true).
SourceEstimate estimate_source(const FastqSample& sample, unsigned k, QualityBinning binning);

// Adds one source's estimate to the running total of a grouped estimate
// (the first source is taken as it is). When the source's platform is known
// and differs from the first known platform before it, nothing is added and
// the two platforms (earlier, this one) are returned.
struct PlatformConflict {
    Platform earlier;
    Platform later;
};
std::optional<PlatformConflict> combine_estimates(SourceEstimate& total, const SourceEstimate& next, bool first);
// "grouped sources span multiple platforms (A and B); estimate a single
// archive's mates together, not different datasets".
std::string platform_conflict_message(const PlatformConflict& c);

}  // namespace zelk
