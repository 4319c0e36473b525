// The estimate of one sample and the sum over a group of sources.
//
// The names size is exact: the sample's names are coded with the archive's
// names encoder and the stream's length is taken. The sequence and quality
// sizes come from the models in estimate_models.cpp; both halves run as a
// fork-join on the process-wide pool. A fixed 52 bytes of container overhead
// is added once per non-empty source.

#include "core/estimate/estimate.h"

#include "bytes/parallel.h"
#include "tokenizer/names.h"

namespace zelk {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

unsigned estimate_context_order(uint8_t level) {
    if (level == 0) return 6;
    if (level == 1) return 7;
    return 8;
}

uint64_t per_source_cap(uint64_t sample_reads, size_t sources) {
    uint64_t share = sources == 0 ? sample_reads : sample_reads / sources;
    return std::min<uint64_t>(std::max<uint64_t>(1, share), SAMPLE_BATCH_MAX);
}

std::string ascii_lower(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<QualityBinning> estimate_binning_from_name(std::string_view name) {
    return parse_quality_binning(ascii_lower(name));
}

SourceEstimate estimate_source(const FastqSample& sample, unsigned k, QualityBinning binning) {
    SourceEstimate out;
    if (sample.records() == 0) return out;  // all zero, exhausted
    out.platform = detect_platform(PLATFORM_DETECT, sample);

    uint64_t names_bytes = 0;
    SeqQualBits bits;
    pool_parallel_invoke(
        [&] {
            std::vector<std::string_view> names;
            names.reserve(sample.records());
            for (size_t i = 0; i < sample.records(); ++i) names.push_back(sample.name(i));
            auto coded = encode_names(std::span<const std::string_view>(names));
            names_bytes = coded.ok() ? coded->size() : 0;  // the encoder never fails
        },
        [&] { bits = estimate_seq_qual_bits(sample, k, out.platform, binning); });

    out.names_bytes = names_bytes;
    out.sequence_bytes = bits_to_bytes(bits.sequence, 1.0);
    out.quality_bytes = bits_to_bytes(bits.quality, quality_size_factor(out.platform));
    out.archive_bytes = add_saturating(
        add_saturating(add_saturating(out.names_bytes, out.sequence_bytes), out.quality_bytes), ARCHIVE_OVERHEAD_BYTES);
    out.sample_reads = sample.records();
    out.sample_bases = sample.sequence.size();
    out.raw_bytes = sample.raw_bytes;
    out.exhausted = sample.exhausted;
    return out;
}

std::optional<PlatformConflict> combine_estimates(SourceEstimate& total, const SourceEstimate& next, bool first) {
    if (first) {
        total = next;
        return std::nullopt;
    }
    if (next.platform != Platform::Unknown && total.platform != Platform::Unknown && next.platform != total.platform) {
        return PlatformConflict{total.platform, next.platform};
    }
    total.sample_reads = add_saturating(total.sample_reads, next.sample_reads);
    total.sample_bases = add_saturating(total.sample_bases, next.sample_bases);
    total.raw_bytes = add_saturating(total.raw_bytes, next.raw_bytes);
    total.names_bytes = add_saturating(total.names_bytes, next.names_bytes);
    total.sequence_bytes = add_saturating(total.sequence_bytes, next.sequence_bytes);
    total.quality_bytes = add_saturating(total.quality_bytes, next.quality_bytes);
    total.archive_bytes = add_saturating(total.archive_bytes, next.archive_bytes);
    total.exhausted = total.exhausted && next.exhausted;
    if (total.platform == Platform::Unknown) total.platform = next.platform;
    return std::nullopt;
}

std::string platform_conflict_message(const PlatformConflict& c) {
    return std::string("grouped sources span multiple platforms (") + platform_display_name(c.earlier) + " and " +
           platform_display_name(c.later) + "); estimate a single archive's mates together, not different datasets";
}

}  // namespace zelk
