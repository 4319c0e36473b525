// Test-only quality stream encoders. See quality_encoders.h.
//
// Context model (modes 0, 1): per symbol, the context picks a table of W
// counts (W = 4, 8, 16, 32, 64 or 94 by alphabet size); the symbol is coded
// as (cum, count, total) and its count grows by 16, halving all counts when
// the total passes 8192.
//
// Mixing model (modes 3-6): per symbol, three table slots from context keys;
// each of `bits` decisions (MSB first) mixes the three slot entries of the
// current tree node in the stretch domain with per-level weights, codes the
// bit with the mixed 12-bit probability, then moves weights and entries.
// Chunked modes code a warmup segment, then each chunk from the warmed model
// (a copy per chunk when adaptive, the shared model unchanged when frozen).
#include "support/quality_encoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "support/range_encoder.h"

namespace zelk::test {

namespace {

// Little-endian base-128 varint: seven bits per byte, with the high bit set on every byte but the
// last.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Upper and lower case map to the same code, and N or any other byte codes like A.
unsigned nucleotide_code(uint8_t b) {
    switch (b) {
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return 0;
    }
}

// ---------------------------------------------------------------- modes 0, 1

unsigned table_width(size_t a) {
    // The smallest table width that fits the alphabet; for example, 41 symbols use 64-wide tables.
    if (a <= 4) return 4;
    if (a <= 8) return 8;
    if (a <= 16) return 16;
    if (a <= 32) return 32;
    if (a <= 64) return 64;
    return 94;
}

// counts holds one row of width entries per context; a total of zero marks a context that has not
// been used yet.
struct CmEncoder {
    unsigned width;
    unsigned a;
    std::vector<uint16_t> counts;  // contexts x width
    std::vector<uint32_t> totals;  // 0: fresh

    CmEncoder(unsigned alphabet_size, uint32_t contexts)
        : width(table_width(alphabet_size)), a(alphabet_size), counts(size_t{contexts} * width, 0),
          totals(contexts, 0) {}

    void code(RangeEncoder& enc, uint32_t ctx, unsigned sym) {
        uint16_t* c = &counts[size_t{ctx} * width];
        uint32_t& total = totals[ctx];
        // On first use, the alphabet's a entries start at 1. The entries from a up to width stay
        // 0, and halving keeps them at 0, so they are never coded.
        if (total == 0) {
            for (unsigned i = 0; i < a; ++i) c[i] = 1;
            total = a;
        }
        uint32_t cum = 0;
        // The cumulative frequency is the sum of the counts of all lower symbols.
        for (unsigned i = 0; i < sym; ++i) cum += c[i];
        enc.encode(cum, c[sym], total);
        c[sym] += 16;
        total += 16;
        // Halving rounds up, so an entry of 1 stays 1 and no alphabet symbol drops to zero; the
        // total is summed again from the halved counts.
        if (total > 8192) {
            total = 0;
            for (unsigned i = 0; i < width; ++i) {
                c[i] = static_cast<uint16_t>((c[i] + 1) / 2);
                total += c[i];
            }
        }
    }
};

std::vector<uint8_t> encode_cm(std::span<const uint32_t> lengths, const std::vector<unsigned>& syms,
                               std::span<const uint8_t> seq, const std::vector<uint8_t>& values, bool with_seq,
                               unsigned a) {
    // Mode 1 keys use 16 bits and mode 0 keys use 18 bits, which sets the number of contexts.
    CmEncoder model(a, with_seq ? (1u << 16) : (1u << 18));
    RangeEncoder enc;
    size_t at = 0;
    for (const uint32_t len : lengths) {
        // The value history, the change count and the run length all restart with every read.
        unsigned prev_q[3] = {0, 0, 0};  // previous, second-previous, third-previous value
        unsigned changes = 0;
        unsigned run = 0;
        int last_base = -1;  // no base yet
        for (uint32_t pos = 0; pos < len; ++pos) {
            const size_t i = at + pos;
            uint32_t ctx;
            if (with_seq) {
                const int cur = seq[i];
                // run is the length of the current run of identical bases up to this one, and it
                // is 1 at the first base.
                run = (pos > 0 && cur == last_base) ? run + 1 : 1;
                last_base = cur;
                const unsigned nxt = pos + 1 < len ? nucleotide_code(seq[i + 1]) : 0;
                // Key bits: 0-5 previous value >> 1, 6-8 second-previous value >> 3, 9-10 current
                // base, 11-12 next base (0 at the read end), and 13-15 run length capped at 7.
                ctx = ((prev_q[0] >> 1) & 63) + (((prev_q[1] >> 3) & 7) << 6) + (nucleotide_code(seq[i]) << 9) +
                      (nxt << 11) + (std::min(run, 7u) << 13);
            } else {
                unsigned bucket;
                // Positions 0-15 fall into buckets 0-7 by pairs, and later positions into 8 +
                // pos/32, capped at 15; for example, position 40 goes into bucket 9.
                if (pos < 16)
                    bucket = pos / 2;
                else
                    bucket = 8 + std::min(pos / 32, 7u);
                // Key bits: 0-5 previous value mod 64, 6-9 second-previous value / 4, 10-11 change
                // count, 12-13 third-previous value / 16, and 14-17 position bucket.
                ctx = (prev_q[0] % 64) + (((prev_q[1] / 4) % 16) << 6) + (changes << 10) +
                      (((prev_q[2] / 16) % 4) << 12) + (bucket << 14);
            }
            const unsigned s = syms[i];
            model.code(enc, ctx, s);
            // Contexts are built from values (offsets from the first alphabet byte), not from
            // symbol indices.
            const unsigned v = values[s];
            // Counts changes of value within the read, up to a maximum of 3.
            if (pos > 0 && v != prev_q[0] && changes < 3) ++changes;
            prev_q[2] = prev_q[1];
            prev_q[1] = prev_q[0];
            prev_q[0] = v;
        }
        at += len;
    }
    return enc.finish();
}

// ---------------------------------------------------------------- modes 3-6

struct Logistic {
    std::array<int, 4096> squash{};
    std::array<int, 4097> stretch{};
    Logistic() {
        for (int i = 0; i < 4096; ++i) {
            // squash maps a stretch-domain input i - 2048 to a 12-bit probability, clamped to
            // 1..4095.
            const double x = 4096.0 / (1.0 + std::exp(-(static_cast<double>(i) - 2048.0) / 256.0));
            long v = std::lround(x);
            squash[i] = static_cast<int>(std::clamp<long>(v, 1, 4095));
        }
        // stretch[p] is the smallest input whose squash reaches p, or 2047 when none does; this
        // makes stretch[0] and stretch[1] equal -2048 and stretch[4096] equal 2047.
        for (int p = 0; p <= 4096; ++p) {
            int found = 2047;
            for (int i = 0; i < 4096; ++i) {
                if (squash[i] >= p) {
                    found = i - 2048;
                    break;
                }
            }
            stretch[p] = found;
        }
    }
};
const Logistic& logistic() {
    // Built once, on first use, and shared by every encoder.
    static const Logistic l;
    return l;
}

// A probability table allocated in pages on first touch, every entry 2048.
class ProbTable {
public:
    // Entries are kept in pages of 4096 ints; a page is allocated only when an entry in it is
    // first set, and unallocated pages read as 2048.
    explicit ProbTable(size_t entries) : pages_((entries + kPage - 1) / kPage) {}
    // Copies every allocated page, so a copied model can adapt without touching the original.
    ProbTable(const ProbTable& o) : pages_(o.pages_.size()) {
        for (size_t i = 0; i < o.pages_.size(); ++i) {
            if (o.pages_[i]) pages_[i] = std::make_unique<std::vector<int>>(*o.pages_[i]);
        }
    }
    int get(size_t idx) const {
        const auto& pg = pages_[idx / kPage];
        return pg ? (*pg)[idx % kPage] : 2048;
    }
    void set(size_t idx, int v) {
        auto& pg = pages_[idx / kPage];
        if (!pg) pg = std::make_unique<std::vector<int>>(kPage, 2048);
        (*pg)[idx % kPage] = v;
    }

private:
    static constexpr size_t kPage = 4096;
    std::vector<std::unique_ptr<std::vector<int>>> pages_;
};

struct MixEnc {
    unsigned nbits;
    unsigned width;  // 2^nbits
    ProbTable small, mid, big;
    std::vector<std::array<int32_t, 3>> weights;

    // nbits is the ceiling of log2 of the alphabet size, and at least 1; for example, 41 symbols
    // need 6 bits and a width of 64. Each table gives every slot width tree-node entries.
    explicit MixEnc(unsigned a)
        : nbits(a <= 2 ? 1 : static_cast<unsigned>(std::ceil(std::log2(static_cast<double>(a))))),
          width(1u << nbits),
          small(size_t{0x10000} << nbits),
          mid(size_t{0x40000} << nbits),
          big(size_t{0x100000} << nbits),
          weights(nbits, {21845, 21845, 21845}) {}
    MixEnc(const MixEnc&) = default;
};

// Per-value lookup tables for the three quantised history fields of the keys.
struct Quant {
    std::array<uint8_t, 256> a{}, b{}, c{};
};

// Codes the given reads (symbols, bases) with the model; `adapt` false leaves
// the model as it is.
void encode_mix_reads(MixEnc& m, bool adapt, std::span<const uint32_t> lengths, const unsigned* syms,
                      const uint8_t* seq, const std::vector<uint8_t>& values, const Quant& qt, RangeEncoder& enc) {
    const Logistic& lg = logistic();
    size_t at = 0;
    for (const uint32_t len : lengths) {
        unsigned v1 = 0, v2 = 0, v3 = 0, run = 0;
        // 0xFF stands for no previous base; as a key field it codes like A.
        unsigned before = 0xFF;  // previous base byte
        for (uint32_t k = 0; k < len; ++k) {
            const unsigned here = seq[at + k];
            run = here == before ? run + 1 : 1;
            const unsigned n1 = k + 1 < len ? nucleotide_code(seq[at + k + 1]) : 0;
            const unsigned n2 = k + 2 < len ? nucleotide_code(seq[at + k + 2]) : 0;
            // Key bits: 0-5 quantised previous value, 6-8 quantised second-previous value, 9-10
            // current base, 11-12 next base, and 13-15 run. kb adds the previous base at 16-17,
            // and kc adds the second-next base at 18-19 and the quantised third-previous value at
            // 20-21.
            const uint32_t ka = (qt.a[v1] & 0x3F) | ((qt.b[v2] & 7u) << 6) | (nucleotide_code(here) << 9) |
                                (n1 << 11) | (std::min(run, 7u) << 13);
            const uint32_t kb = ka | (nucleotide_code(static_cast<uint8_t>(before)) << 16);
            const uint32_t kc = kb | (n2 << 18) | ((qt.c[v3] & 3u) << 20);
            // The first two keys index their tables directly by masking; the third key is
            // multiplied and its top 20 bits are kept as a hashed slot.
            const size_t slot[3] = {ka & 0xFFFFu, kb & 0x3FFFFu,
                                    (static_cast<uint32_t>(kc * 0x9E3779B1u) >> 12) & 0xFFFFFu};
            ProbTable* tabs[3] = {&m.small, &m.mid, &m.big};
            const unsigned s = syms[at + k];
            // The symbol walks a binary tree from node 1, one bit per level; for symbol 4 with 3
            // bits, the bits are 1, 0, 0 and the nodes used are 1, 3 and 6.
            unsigned node = 1;
            for (unsigned level = 0; level < m.nbits; ++level) {
                const unsigned bit = (s >> (m.nbits - 1 - level)) & 1;
                int p[3], st[3];
                int64_t dot = 0;
                for (int j = 0; j < 3; ++j) {
                    p[j] = tabs[j]->get(slot[j] * m.width + node);
                    st[j] = lg.stretch[p[j]];
                    dot += int64_t{st[j]} * m.weights[level][j];
                }
                // The weights are 16.16 fixed point, so the shift returns the sum to the stretch
                // domain; the clamp keeps x + 2048 inside squash.
                int32_t x = static_cast<int32_t>(dot >> 16);
                x = std::clamp(x, -2047, 2047);
                const int prob = std::clamp(lg.squash[x + 2048], 1, 4095);
                enc.encode_bit12(static_cast<uint32_t>(prob), static_cast<int>(bit));
                // When adapt is false, the bit is only coded, and the weights and tables stay
                // unchanged.
                if (adapt) {
                    const int target = bit ? 4096 : 0;
                    for (int j = 0; j < 3; ++j) {
                        // The weight moves by the stretched input times the error; the sum is done
                        // in unsigned arithmetic, which wraps rather than overflowing a signed
                        // value.
                        m.weights[level][j] = static_cast<int32_t>(
                            static_cast<uint32_t>(m.weights[level][j]) +
                            static_cast<uint32_t>((st[j] * (target - prob)) >> 11));
                        // Each entry moves a thirty-second of the way toward 0 or 4096; for
                        // example, 2048 after a 1 bit becomes 2112.
                        tabs[j]->set(slot[j] * m.width + node, p[j] + ((target - p[j]) >> 5));
                    }
                }
                node = node * 2 + bit;
            }
            v3 = v2;
            v2 = v1;
            // The history is updated with the value, not the symbol index.
            v1 = values[s];
            before = here;
        }
        at += len;
    }
}

// Returns k + 1 read-index boundaries from 0 to lens.size(). Boundary j is the first index at
// which the summed lengths reach j·rest/k; for example, lengths {10,10,10,10} with rest 40 and k =
// 2 give {0, 2, 4}. A long read can leave a chunk empty.
std::vector<uint64_t> split_chunks(std::span<const uint32_t> lens, uint64_t rest, uint64_t k) {
    std::vector<uint64_t> out{0};
    uint64_t taken = 0, bytes = 0;
    for (uint64_t j = 1; j < k; ++j) {
        const uint64_t goal = j * rest / k;
        while (taken < lens.size() && bytes < goal) bytes += lens[taken++];
        out.push_back(taken);
    }
    out.push_back(lens.size());
    return out;
}

}  // namespace

std::vector<uint8_t> encode_quality_stream(std::span<const uint32_t> lengths, std::span<const uint8_t> qualities,
                                           std::span<const uint8_t> sequence, uint8_t mode,
                                           const QualityEncodeOptions& options, QualityStreamInfo* info) {
    uint64_t total = 0;
    for (auto l : lengths) total += l;
    if (total != qualities.size()) throw std::invalid_argument("qualities do not match the lengths");
    const bool uses_seq = mode != 0;
    if (uses_seq && sequence.size() != total) throw std::invalid_argument("sequence does not match the lengths");
    // Mode 2 and modes above 6 are rejected.
    if (mode == 2 || mode > 6) throw std::invalid_argument("unknown mode");

    std::vector<uint8_t> alphabet = options.alphabet;
    // With no alphabet given, the alphabet is the distinct quality bytes in ascending order; with
    // no qualities it is the single byte '!'.
    if (alphabet.empty()) {
        std::array<bool, 256> seen{};
        for (auto q : qualities) seen[q] = true;
        for (int i = 0; i < 256; ++i)
            if (seen[i]) alphabet.push_back(static_cast<uint8_t>(i));
        if (alphabet.empty()) alphabet.push_back('!');
    }
    if (alphabet.size() > 94) throw std::invalid_argument("alphabet too large");
    std::array<int, 256> index;
    index.fill(-1);
    // For a duplicated alphabet byte, the first index wins.
    for (size_t i = 0; i < alphabet.size(); ++i)
        if (index[alphabet[i]] < 0) index[alphabet[i]] = static_cast<int>(i);
    std::vector<unsigned> syms(qualities.size());
    for (size_t i = 0; i < qualities.size(); ++i) {
        if (index[qualities[i]] < 0) throw std::invalid_argument("quality byte not in the alphabet");
        syms[i] = static_cast<unsigned>(index[qualities[i]]);
    }
    std::vector<uint8_t> values(alphabet.size());
    // Values are offsets from the first alphabet byte; for example, the alphabet "!#(" gives 0, 2
    // and 7.
    for (size_t i = 0; i < alphabet.size(); ++i) values[i] = static_cast<uint8_t>(alphabet[i] - alphabet[0]);

    std::vector<uint8_t> out;
    out.reserve(4 + alphabet.size());  // also keeps GCC 12 from a false -Wstringop-overread
    // The header is a fixed leading byte, the binning byte, the mode, the alphabet size, and then
    // the alphabet bytes.
    out.insert(out.end(), {2, options.binning, mode, static_cast<uint8_t>(alphabet.size())});
    out.insert(out.end(), alphabet.begin(), alphabet.end());

    Quant qt;
    const bool quantized = mode == 4 || mode == 6;
    if (quantized) {
        auto pairs = options.quantizer_pairs;
        if (pairs.empty()) {
            // Default pairs: the first is v/2 in 6 bits, and the second packs v/5 into bits 3-5
            // and v/10 into bits 0-1; v = 37 gives 18 and 59.
            for (auto v : values)
                pairs.emplace_back(static_cast<uint8_t>((v / 2) & 0x3F),
                                   static_cast<uint8_t>((((v / 5) & 7) << 3) | ((v / 10) & 3)));
        }
        if (pairs.size() != alphabet.size()) throw std::invalid_argument("one quantizer pair per symbol");
        for (size_t i = 0; i < pairs.size(); ++i) {
            out.push_back(pairs[i].first);
            out.push_back(pairs[i].second);
            // The tables are indexed by value, which is the same index the history fields use in
            // encode_mix_reads.
            qt.a[values[i]] = pairs[i].first & 0x3F;
            qt.b[values[i]] = (pairs[i].second >> 3) & 7;
            qt.c[values[i]] = pairs[i].second & 3;
        }
    } else {
        // Without quantisation, the raw value is shifted instead; the key builder masks each field
        // to its width.
        for (unsigned v = 0; v < 256; ++v) {
            qt.a[v] = static_cast<uint8_t>(v);
            qt.b[v] = static_cast<uint8_t>(v >> 3);
            qt.c[v] = static_cast<uint8_t>(v >> 4);
        }
    }

    // Payload (and, for the chunked modes, its segments).
    std::vector<std::vector<uint8_t>> segments;
    uint64_t warm = 0;
    if (mode <= 1) {
        segments.push_back(encode_cm(lengths, syms, sequence, values, mode == 1,
                                     static_cast<unsigned>(alphabet.size())));
    } else if (mode <= 4) {
        MixEnc m(static_cast<unsigned>(alphabet.size()));
        RangeEncoder enc;
        encode_mix_reads(m, true, lengths, syms.data(), sequence.data(), values, qt, enc);
        segments.push_back(enc.finish());
    } else {
        // The segment count includes the warmup segment, so there are segments - 1 data chunks.
        if (options.segments < 2 || options.segments > 4096) throw std::invalid_argument("segment count");
        const size_t n = lengths.size();
        // By default a tenth of the reads, at least one, go to warmup; 25 reads give 2. The count
        // is capped at the number of reads.
        size_t r = options.warmup_reads >= 0 ? static_cast<size_t>(options.warmup_reads) : std::max<size_t>(n / 10, 1);
        r = std::min(r, n);
        for (size_t i = 0; i < r; ++i) warm += lengths[i];
        const uint64_t k = options.segments - 1;
        // The chunk bounds count reads after the warmup and split the remaining symbols about
        // evenly.
        const auto bounds = split_chunks(lengths.subspan(r), total - warm, k);

        MixEnc m(static_cast<unsigned>(alphabet.size()));
        {
            RangeEncoder enc;
            encode_mix_reads(m, true, lengths.first(r), syms.data(), sequence.data(), values, qt, enc);
            segments.push_back(enc.finish());
        }
        uint64_t at = warm;
        for (uint64_t j = 0; j < k; ++j) {
            const auto reads = lengths.subspan(r + bounds[j], bounds[j + 1] - bounds[j]);
            RangeEncoder enc;
            // Variant 2 codes every chunk with the warmed model frozen. Any other variant gives
            // each chunk its own adapting copy, so no chunk depends on another.
            if (options.chunk_variant == 2) {
                encode_mix_reads(m, false, reads, syms.data() + at, sequence.data() + at, values, qt, enc);
            } else {
                MixEnc copy(m);
                encode_mix_reads(copy, true, reads, syms.data() + at, sequence.data() + at, values, qt, enc);
            }
            // at counts symbol positions, so syms and sequence are addressed from the chunk's
            // first symbol.
            for (auto l : reads) at += l;
            segments.push_back(enc.finish());
        }
        // Only the chunked modes store the variant, the segment count, the warmup length in
        // symbols and each segment's byte length.
        out.push_back(options.chunk_variant);
        put_varint(out, options.segments);
        put_varint(out, warm);
        for (const auto& s : segments) put_varint(out, s.size());
    }

    // Read lengths.
    put_varint(out, lengths.size());
    // With repeated lengths allowed and all lengths equal, only one length is stored after a flag
    // of 1; otherwise every length follows a flag of 0.
    const bool repeated = options.allow_repeated_lengths && !lengths.empty() &&
                          std::all_of(lengths.begin(), lengths.end(), [&](uint32_t l) { return l == lengths[0]; });
    out.push_back(repeated ? 1 : 0);
    if (repeated) {
        put_varint(out, lengths[0]);
    } else {
        for (auto l : lengths) put_varint(out, l);
    }

    if (info) {
        // payload_offset is where the coded segments begin; segment lengths are reported only for
        // modes 5 and 6.
        info->payload_offset = out.size();
        info->segment_lengths.clear();
        if (mode >= 5)
            for (const auto& s : segments) info->segment_lengths.push_back(s.size());
        info->warmup_length = warm;
    }
    // The segments are written back to back, with the warmup segment first.
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    return out;
}

QualityColumns quality_columns(const std::vector<FastqRead>& reads) {
    QualityColumns c;
    for (const auto& r : reads) {
        // Each read's length is taken from its quality string, and its bases are appended as they
        // are.
        c.lengths.push_back(static_cast<uint32_t>(r.quality.size()));
        c.qualities.insert(c.qualities.end(), r.quality.begin(), r.quality.end());
        c.bases.insert(c.bases.end(), r.sequence.begin(), r.sequence.end());
    }
    return c;
}

QualityColumns bin_qualities(QualityColumns c, unsigned levels) {
    // Levels are clamped to 2..8, and the bins divide the range of qualities present into equal
    // parts.
    levels = std::clamp(levels, 2u, 8u);
    uint8_t lo = 255, hi = 0;
    for (auto q : c.qualities) {
        lo = std::min(lo, q);
        hi = std::max(hi, q);
    }
    const unsigned span = hi >= lo ? hi - lo + 1u : 1u;
    for (auto& q : c.qualities) {
        // Each quality moves to the centre of its bin; for example, with lo 33, hi 72 and 4
        // levels, 50 falls in bin 1 and becomes 33 + 60/4 = 48. With no qualities, span is 1 and
        // nothing changes.
        const unsigned bin = (q - lo) * levels / span;
        q = static_cast<uint8_t>(lo + (bin * span + span / 2) / levels);
    }
    return c;
}

}  // namespace zelk::test
