// Platform detection and the sequence and quality size models of the
// estimate.
//
// Platform: each of the first 16 names votes by its shape (Nanopore UUID or
// key=value comment, PacBio movie/zmw, MGI/BGI flowcell-lane-column-row,
// Illumina colon fields); without a vote, long reads are told apart by mean
// quality (PacBio HiFi high, Nanopore low).
//
// Sequence: the empirical order-k nucleotide entropy, sum of
// c * log2(T / c) over every context's base counts, each read's context
// starting from all-A. Short reads take 0.86 of it (what the context-mixing
// coder gains over the static entropy); long reads blend it with a repeat
// rate: the fraction of duplicated sampled 15-mers is coded at a small fixed
// cost per base. Quality: the order-1 entropy of the (binned) quality symbols.
//
// The counting passes split the reads into one chunk per pool thread, each
// chunk counting into its own flat table; tables are summed entry by entry and
// the entropy is summed in a fixed order, so results do not depend on the
// thread count.
#include <tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bytes/parallel.h"
#include "core/estimate/estimate.h"

namespace zelk {

namespace {

// ---- Platform ----------------------------------------------------------------

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// True only for a 36-character id with '-' at offsets 8, 13, 18 and 23 and a hex digit of either
// case everywhere else.
bool nanopore_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
    }
    return true;
}

// Plain substring search anywhere in the comment, so a key also matches when it sits inside a
// longer word.
bool nanopore_comment(std::string_view comment) {
    static constexpr std::string_view keys[] = {"runid=", "read=", "ch=", "start_time="};
    for (std::string_view k : keys) {
        if (comment.find(k) != std::string_view::npos) return true;
    }
    return false;
}

// Needs at least two '/' characters. The part before the first must start with 'm' and hold at
// least one digit, and the field between the first two must be non-empty and all digits. For
// example, "m64011_190830_220126/101/ccs" passes.
bool pacbio_id(std::string_view id) {
    size_t a = id.find('/');
    if (a == std::string_view::npos) return false;
    size_t b = id.find('/', a + 1);
    if (b == std::string_view::npos) return false;
    std::string_view movie = id.substr(0, a);
    if (movie.empty() || movie[0] != 'm' || std::none_of(movie.begin(), movie.end(), is_digit)) return false;
    return all_digits(id.substr(a + 1, b - a - 1));
}

// The id without a final "/1" or "/2".
std::string_view strip_mate(std::string_view id) {
    // Only a final '/' followed by '1' or '2' is removed; "/3" and ids shorter than two characters
    // pass through unchanged.
    if (id.size() >= 2 && id[id.size() - 2] == '/' && (id.back() == '1' || id.back() == '2')) {
        return id.substr(0, id.size() - 2);
    }
    return id;
}

bool mgi_id(std::string_view id) {
    // A bare mate suffix would strip to an empty id, so it is refused up front.
    if (id == "/1" || id == "/2") return false;
    id = strip_mate(id);
    size_t i = 0;
    while (i < id.size() && id[i] >= 'A' && id[i] <= 'Z') ++i;
    // The shape is 1 to 3 capital letters, at least one digit, then 'L' and a digit, with a 'C'
    // and an 'R' somewhere after that 'L'. For example, "V300012345L1C001R0010000001/1" passes.
    if (i < 1 || i > 3) return false;
    size_t d = i;
    while (i < id.size() && is_digit(id[i])) ++i;
    if (i == d) return false;
    if (i + 1 >= id.size() || id[i] != 'L' || !is_digit(id[i + 1])) return false;
    std::string_view tail = id.substr(i);
    return tail.find('C') != std::string_view::npos && tail.find('R') != std::string_view::npos;
}

bool illumina_id(std::string_view id) {
    id = strip_mate(id);
    // The mate suffix is stripped first, then everything from the first '#' is dropped before the
    // fields are counted.
    id = id.substr(0, id.find('#'));
    size_t fields = 1;
    for (char c : id) fields += c == ':';
    // Five or more colon-separated fields means at least four colons. This is what keeps the `last
    // - 1` search below in range.
    if (fields < 5) return false;
    size_t last = id.rfind(':');
    size_t prev = id.rfind(':', last - 1);
    // Both of the last two fields must be non-empty and all digits. For example,
    // "A00123:8:HXXX:1:1101:1000:2000" passes.
    return all_digits(id.substr(last + 1)) && all_digits(id.substr(prev + 1, last - prev - 1));
}

// ---- Models --------------------------------------------------------------------

// 0..3 for A, C, G, T in either case; 4 for every other byte.
constexpr std::array<uint8_t, 256> make_base_codes() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
// Built at compile time and indexed directly by the raw sequence byte.
constexpr std::array<uint8_t, 256> BASE_CODE = make_base_codes();

// Consecutive read ranges, one per pool thread, with each read's byte offset.
struct ReadChunks {
    // Has one more entry than there are reads, so read i spans offsets[i] up to offsets[i + 1].
    std::vector<uint64_t> offsets;  // offsets[i] = sum of lengths[0..i)
    size_t per_chunk = 1;
    size_t count = 0;

    explicit ReadChunks(std::span<const uint32_t> lengths) : offsets(lengths.size() + 1, 0) {
        for (size_t i = 0; i < lengths.size(); ++i) offsets[i + 1] = offsets[i] + lengths[i];
        size_t n = lengths.size();
        // Never fewer than one thread, so the divisions below cannot divide by zero.
        size_t c = static_cast<size_t>(std::max(1, pool_max_concurrency()));
        per_chunk = std::max<size_t>(1, (n + c - 1) / c);
        // For example, 10 reads on 4 threads gives per_chunk 3 and count 4 (chunks of 3, 3, 3 and
        // 1 reads). No reads gives no chunks at all.
        count = n == 0 ? 0 : (n + per_chunk - 1) / per_chunk;
    }
    size_t first(size_t chunk) const { return chunk * per_chunk; }
    // Clamped to the read count, so the last chunk may be short.
    size_t last(size_t chunk) const { return std::min(offsets.size() - 1, (chunk + 1) * per_chunk); }
};

template <typename F>
void for_each_chunk(const ReadChunks& chunks, F&& body) {
    // Grain size 1 lets each chunk index be scheduled on its own. Each body call writes only to
    // slot c of the caller's vectors.
    pool_parallel_for(tbb::blocked_range<size_t>(0, chunks.count, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c != r.end(); ++c) body(c);
    });
}

// Sum of c * (log2 T - log2 c) over contexts of `width` counts, in order.
double table_entropy(const std::vector<uint64_t>& counts, size_t width) {
    // Contexts are visited in table order, so the floating-point sum does not depend on which
    // thread counted what. For example, counts {3,1,0,0} give 3·(2−log2 3) + 1·2 ≈ 3.245 bits.
    double bits = 0;
    for (size_t ctx = 0; ctx < counts.size(); ctx += width) {
        uint64_t total = 0;
        for (size_t s = 0; s < width; ++s) total += counts[ctx + s];
        // Unseen contexts are skipped, and zero counts add nothing, since their limit is 0 and
        // log2 0 would be infinite.
        if (total == 0) continue;
        const double lt = std::log2(static_cast<double>(total));
        for (size_t s = 0; s < width; ++s) {
            uint64_t c = counts[ctx + s];
            if (c > 0) bits += static_cast<double>(c) * (lt - std::log2(static_cast<double>(c)));
        }
    }
    return bits;
}

// Adds the chunk tables entry by entry (integer sums: order-free).
std::vector<uint64_t> sum_tables(const std::vector<std::vector<uint32_t>>& tables, size_t size) {
    // Every table must hold at least `size` entries, and each chunk allocates exactly that many.
    std::vector<uint64_t> total(size, 0);
    for (const auto& t : tables) {
        for (size_t i = 0; i < size; ++i) total[i] += t[i];
    }
    return total;
}

}  // namespace

// Each name is split at its first space into id and comment. The checks run in a fixed order, so a
// name that fits several shapes votes only for the first it matches, and a name with no shape
// casts no vote. A platform wins only by strictly outvoting the ones checked after it, so ties
// fall through. For example, mgi=8 and ill=8 gives Illumina, and no votes at all gives Unknown.
Platform platform_from_names(std::span<const std::string_view> names) {
    uint64_t ill = 0, nano = 0, pac = 0, mgi = 0;
    for (std::string_view name : names) {
        size_t sp = name.find(' ');
        std::string_view id = name.substr(0, sp);
        std::string_view comment = sp == std::string_view::npos ? std::string_view() : name.substr(sp + 1);
        if (nanopore_id(id) || nanopore_comment(comment)) {
            ++nano;
        } else if (pacbio_id(id)) {
            ++pac;
        } else if (mgi_id(id)) {
            ++mgi;
        } else if (illumina_id(id)) {
            ++ill;
        }
    }
    if (mgi > std::max({ill, nano, pac})) return Platform::MgiBgi;
    if (pac > std::max(ill, nano)) return Platform::PacBio;
    if (nano > ill) return Platform::Nanopore;
    if (ill > 0) return Platform::Illumina;
    return Platform::Unknown;
}

Platform detect_platform(uint8_t preset, const FastqSample& sample) {
    if (preset != PLATFORM_DETECT) return platform_from_code(preset);
    // Only the first 16 records are looked at. An empty sample stays Unknown.
    const size_t n = std::min(sample.records(), PLATFORM_PROBE_READS);
    if (n == 0) return Platform::Unknown;
    std::vector<std::string_view> names;
    for (size_t i = 0; i < n; ++i) names.push_back(sample.name(i));
    Platform p = platform_from_names(names);
    if (p != Platform::Unknown) return p;

    uint64_t bases = 0;
    for (size_t i = 0; i < n; ++i) bases += sample.lengths[i];
    // Bounded by the quality bytes actually held, because a sample's quality lines can be shorter
    // than its sequences.
    const uint64_t q = std::min<uint64_t>(sample.quality.size(), bases);
    if (q == 0) return Platform::Unknown;
    // The quality fallback applies only to long reads, those whose mean length over the probed
    // reads exceeds 500. Short unnamed reads stay Unknown.
    if (static_cast<double>(bases) / static_cast<double>(n) <= static_cast<double>(LONG_READ_MEAN_MIN)) {
        return Platform::Unknown;
    }
    uint64_t phred = 0;
    // Quality bytes are Phred+33. A byte at or below 33 adds 0 but still counts in the mean's
    // denominator.
    for (uint64_t i = 0; i < q; ++i) phred += sample.quality[i] > 33 ? sample.quality[i] - 33 : 0;
    const double mean = static_cast<double>(phred) / static_cast<double>(q);
    // For example, 16 reads of 1000 bases with a mean Phred of 35 give PacBio. A mean strictly
    // between 28 and 32 decides nothing.
    if (mean >= 32) return Platform::PacBio;
    if (mean <= 28) return Platform::Nanopore;
    return Platform::Unknown;
}

uint8_t bin_quality_score(QualityBinning binning, uint8_t q) {
    // Takes a plain Phred value, not the +33 byte. Each case maps a range to one representative
    // score. Bin8 keeps 0 and 1 as they are, and Hifi is the Ont mapping with an extra top bin for
    // 93 and above.
    switch (binning) {
        case QualityBinning::Lossless: return q;
        case QualityBinning::Bin8:
            if (q < 2) return q;
            if (q < 10) return 6;
            if (q < 20) return 15;
            if (q < 25) return 22;
            if (q < 30) return 27;
            if (q < 35) return 33;
            if (q < 40) return 37;
            return 40;
        case QualityBinning::Bin4:
            if (q < 3) return 2;
            if (q < 18) return 12;
            if (q < 30) return 24;
            return 40;
        case QualityBinning::Bin2: return q < 25 ? 15 : 37;
        case QualityBinning::Ont:
            if (q < 7) return 3;
            if (q < 14) return 10;
            if (q < 26) return 18;
            return 35;
        case QualityBinning::Hifi:
            if (q < 7) return 3;
            if (q < 14) return 10;
            if (q < 26) return 18;
            if (q < 93) return 35;
            return 93;
    }
    // Reached only for a binning value outside the listed cases, which then passes through
    // unchanged.
    return q;
}

BaseEntropy base_context_entropy(std::span<const uint32_t> lengths, std::span<const uint8_t> sequence, unsigned k) {
    // k is clamped to 1..8. At k=8 each chunk holds 4^8 contexts × 4 counts, which is 262144
    // 32-bit entries.
    k = std::clamp(k, 1u, 8u);
    const size_t contexts = size_t{1} << (2 * k);
    const uint32_t mask = static_cast<uint32_t>(contexts - 1);
    const size_t size = contexts * 4;
    ReadChunks chunks(lengths);
    std::vector<std::vector<uint32_t>> tables(chunks.count);
    std::vector<uint64_t> non_acgt(chunks.count, 0);
    // Each chunk counts into its own table and non-ACGT tally; nothing is shared between chunks
    // until they are summed.
    for_each_chunk(chunks, [&](size_t c) {
        std::vector<uint32_t> t(size, 0);
        uint64_t other = 0;
        for (size_t i = chunks.first(c); i < chunks.last(c); ++i) {
            uint64_t end = std::min<uint64_t>(chunks.offsets[i + 1], sequence.size());
            // The context restarts at 0 (all-A) at every read, so no context spans two reads.
            uint32_t ctx = 0;
            // The start is clamped to the clamped end, so a read lying past the held bytes counts
            // nothing.
            for (uint64_t p = std::min<uint64_t>(chunks.offsets[i], end); p < end; ++p) {
                uint32_t s = BASE_CODE[sequence[p]];
                if (s < 4) {
                    // The table is indexed by context·4 + base. The mask keeps only the last k
                    // bases. For example, with k=1, after "AC" the context is 1 (C).
                    ++t[(ctx << 2) | s];
                    ctx = ((ctx << 2) | s) & mask;
                } else {
                    // A non-ACGT byte leaves the context unchanged and is charged a flat 8 bits
                    // after the tables are summed.
                    ++other;
                }
            }
        }
        tables[c] = std::move(t);
        non_acgt[c] = other;
    });
    BaseEntropy out;
    out.bits = table_entropy(sum_tables(tables, size), 4);
    for (uint64_t v : non_acgt) out.non_acgt += v;
    out.bits += 8.0 * static_cast<double>(out.non_acgt);
    return out;
}

double quality_context_entropy(std::span<const uint32_t> lengths, std::span<const uint8_t> quality,
                               QualityBinning binning) {
    std::array<uint8_t, 256> sym{};
    for (unsigned b = 0; b < 256; ++b) {
        // Lossless keeps raw bytes. Otherwise byte → Phred (floored at 0) → bin → +33. For
        // example, with Bin2, 'I' (73) → 40 → 37 → 70.
        sym[b] = binning == QualityBinning::Lossless
                     ? static_cast<uint8_t>(b)
                     : static_cast<uint8_t>(bin_quality_score(binning, static_cast<uint8_t>(b > 33 ? b - 33 : 0)) + 33);
    }
    constexpr size_t size = 256 * 256;
    ReadChunks chunks(lengths);
    std::vector<std::vector<uint32_t>> tables(chunks.count);
    for_each_chunk(chunks, [&](size_t c) {
        std::vector<uint32_t> t(size, 0);
        for (size_t i = chunks.first(c); i < chunks.last(c); ++i) {
            // A sample cut inside its qualities counts only the bytes present.
            uint64_t end = std::min<uint64_t>(chunks.offsets[i + 1], quality.size());
            uint32_t ctx = 0;
            for (uint64_t p = std::min<uint64_t>(chunks.offsets[i], end); p < end; ++p) {
                uint32_t s = sym[quality[p]];
                // 256 × 256 order-1 table indexed by previous symbol·256 + symbol. The previous
                // symbol starts at 0 for each read.
                ++t[(ctx << 8) | s];
                ctx = s;
            }
        }
        tables[c] = std::move(t);
    });
    return table_entropy(sum_tables(tables, size), 256);
}

std::vector<uint64_t> sample_kmer_hashes(std::span<const uint32_t> lengths, std::span<const uint8_t> sequence) {
    ReadChunks chunks(lengths);
    std::vector<std::vector<uint64_t>> lists(chunks.count);
    for_each_chunk(chunks, [&](size_t c) {
        std::vector<uint64_t> out;
        for (size_t i = chunks.first(c); i < chunks.last(c); ++i) {
            uint64_t end = std::min<uint64_t>(chunks.offsets[i + 1], sequence.size());
            uint64_t v = 0;
            unsigned run = 0;
            // `run` counts the consecutive ACGT bases seen, capped at 15. A non-ACGT byte clears
            // both the k-mer and the count, so k-mers never span one.
            for (uint64_t p = std::min<uint64_t>(chunks.offsets[i], end); p < end; ++p) {
                uint32_t s = BASE_CODE[sequence[p]];
                if (s >= 4) {
                    v = 0;
                    run = 0;
                    continue;
                }
                run = std::min(run + 1, KMER_LEN);
                // Thirty bits keep exactly the last 15 two-bit bases.
                v = ((v << 2) | s) & 0x3FFFFFFF;
                if (run >= KMER_LEN) {
                    uint64_t h = v * KMER_HASH_MUL;
                    // Only hashes in the lowest 1/64 of the 64-bit range are kept, which
                    // subsamples k-mers consistently: equal k-mers are always kept or dropped
                    // together.
                    if (h <= KMER_SAMPLE_MAX) out.push_back(h);
                }
            }
        }
        lists[c] = std::move(out);
    });
    std::vector<uint64_t> all;
    // Lists are joined in chunk order; the result is sorted later, so the order does not affect
    // the fraction.
    for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
}

// Takes the hashes by value because it sorts them in place. For example, {5,5,5,9} has 2 distinct
// out of 4, giving 0.5. No hashes gives 0.
double kmer_duplicate_fraction(std::vector<uint64_t> hashes) {
    if (hashes.empty()) return 0.0;
    const size_t t = hashes.size();
    std::sort(hashes.begin(), hashes.end());
    const size_t d = static_cast<size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
    return 1.0 - static_cast<double>(d) / static_cast<double>(t);
}

double long_read_repeat_bits(Platform p) {
    // These are the bits per base charged to duplicated k-mers in the long-read blend; every other
    // platform shares 0.2.
    if (p == Platform::Nanopore) return 0.28;
    if (p == Platform::PacBio) return 0.07;
    return 0.2;
}

double quality_size_factor(Platform p) {
    // A per-platform factor; platforms other than these two share 0.94.
    if (p == Platform::Nanopore) return 0.95;
    if (p == Platform::PacBio) return 0.83;
    return 0.94;
}

std::string estimate_debug_line(Platform p, uint64_t bases, double dup, double h, double r, double blended) {
    char buf[256];
    // The result is cut to the 256-byte buffer if the platform name makes it longer.
    std::snprintf(buf, sizeof buf,
                  "[est dbg] long-read seq: platform=%s bases=%llu dup=%.4f H_k=%.4f R=%.2f -> blended=%.4f b/base\n",
                  platform_debug_name(p), static_cast<unsigned long long>(bases), dup, h, r, blended);
    return buf;
}

SeqQualBits estimate_seq_qual_bits(const FastqSample& sample, unsigned k, Platform platform,
                                   QualityBinning binning) {
    SeqQualBits out;
    auto sequence_bits = [&]() -> double {
        const size_t n = sample.records();
        if (n == 0) return 0.0;
        const size_t m = std::min(n, LONG_READ_PROBE_READS);
        uint64_t sum = 0;
        for (size_t i = 0; i < m; ++i) sum += sample.lengths[i];
        // Integer mean over the first 256 reads at most. For example, lengths summing to 128250
        // over 256 reads give exactly 500, which counts as short.
        if (sum / m <= LONG_READ_MEAN_MIN) {
            return SHORT_READ_SEQ_FACTOR * base_context_entropy(sample.lengths, sample.sequence, k).bits;
        }
        const uint64_t b = sample.sequence.size();
        if (b == 0) return 0.0;
        // h is the per-base entropy over all held sequence bytes, non-ACGT charges included.
        const double h = base_context_entropy(sample.lengths, sample.sequence, k).bits / static_cast<double>(b);
        const double dup = kmer_duplicate_fraction(sample_kmer_hashes(sample.lengths, sample.sequence));
        const double r = long_read_repeat_bits(platform);
        // For example, h=1.9, dup=0.1 and r=0.28 give 0.028 + 1.71 = 1.738 bits per base.
        const double blended = r * dup + (1.0 - dup) * h;
        if (std::getenv("ZELK_ESTIMATE_DEBUG") != nullptr) {
            std::string line = estimate_debug_line(platform, b, dup, h, r, blended);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        return blended * static_cast<double>(b);
    };
    // Sequence and quality run concurrently. Each lambda writes only its own field of `out`.
    pool_parallel_invoke([&] { out.sequence = sequence_bits(); },
                         [&] { out.quality = quality_context_entropy(sample.lengths, sample.quality, binning); });
    return out;
}

uint64_t bits_to_bytes(double bits, double factor) {
    const double bytes = std::ceil(bits * 0.125 * factor);
    // The negated test also sends NaN to 0, along with zero and negative values. For example, 1001
    // bits at factor 1 gives ceil(125.125) = 126.
    if (!(bytes > 0)) return 0;
    // At 2^64 or more the cast would be undefined, so the value saturates instead.
    if (bytes >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

}  // namespace zelk
