// Whole reorder-layout archives of real reads: every road (FASTQ text, FASTA
// text, record subsets, the streaming reader, verify) gives the expected
// records; the output digest, the section checks and the permutation checks
// report their own messages; damage never crashes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "allocation_probe.h"
#include "core/access/verify.h"
#include "core/pipeline/decode.h"
#include "core/reorder_layout/reorder.h"
#include "core/stream/record_stream.h"
#include "fqzcomp/quality.h"
#include "rans/rans.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/memory_streams.h"
#include "support/quality_encoders.h"
#include "support/reorder_writer.h"

namespace zelk {
namespace {

using test::BuiltReorderArchive;
using test::Bytes;
using test::FastqRead;
using test::ReorderArchiveSpec;

// Bundles the decode result with the text written to the output and the number of flushes, so a
// failing decode can still be checked for how much output reached the sink before the error.
struct Decoded {
    ArchiveResult<DecodeSummary> result;
    std::string text;
    int flushes = 0;
};

// Decodes the whole archive through the text road, three threads and FASTQ by default; `fasta`
// switches the output format, and the result and text are moved out together so both survive an
// error.
Decoded run(const Bytes& archive, uint64_t threads = 3, bool fasta = false) {
    test::MemoryInput in(archive, 777);
    test::StringOutput out;
    DecodeOptions o;
    o.threads = threads;
    o.fasta = fasta;
    auto r = decode_archive(in, o, out);
    return {std::move(r), std::move(out.text), out.flushes};
}

// Keeps each consumed record in arrival order until the count reaches fail_at; that call returns
// an IoError "sink full" and stores nothing. With the SIZE_MAX default it effectively never fails.
class CollectSink final : public RecordSink {
public:
    Result<Unit, IoError> consume(FastqRecord r) override {
        // The check comes before the push, so with fail_at 40 records 0 to 39 are kept, the 41st
        // call fails, and the vector stays at exactly 40.
        if (records.size() == fail_at) return make_err(IoError::other("sink full"));
        records.push_back(std::move(r));
        return Unit{};
    }
    std::vector<FastqRecord> records;
    size_t fail_at = SIZE_MAX;
};

// Runs the records road with the given stream selection on two threads, handing each record to the
// sink.
ArchiveResult<DecodeSummary> run_records(const Bytes& archive, StreamSelect sel, CollectSink& sink) {
    test::MemoryInput in(archive, 1000);
    DecodeOptions o;
    o.threads = 2;
    return decode_archive_records(in, o, sel, sink);
}

// Turns a result into "<ok>" or its error text, so one EXPECT_EQ checks both success and the exact
// message.
std::string err(const ArchiveResult<DecodeSummary>& r) { return r.ok() ? "<ok>" : r.error().to_string(); }

// Real reads with repeats and reads sampled along a genome of real bases, so
// the read coders place most of them; names and qualities stay real.
std::vector<FastqRead> corpus(size_t n, uint32_t seed) {
    // The first half keeps the real reads. From n/2 on, sequences are replaced by reads sampled
    // from the genome built below, so n must be at least 30.
    std::vector<FastqRead> reads = test::illumina_reads(n);
    std::string genome;
    // The genome is the first 30 read sequences joined. reference_for builds the same string,
    // which keeps the reference and the sampled reads in step.
    for (size_t i = 0; i < 30; ++i) genome += reads[i].sequence;
    const auto sampled = test::sampled_reads(genome, n / 2, seed);
    for (size_t i = 0; i < sampled.size(); ++i) {
        FastqRead& r = reads[n / 2 + i];
        r.sequence = sampled[i];
        // Resizing the quality to the new sequence length pads with 'F' or truncates, so every
        // record's quality stays exactly as long as its sequence.
        r.quality.resize(r.sequence.size(), 'F');
    }
    return reads;
}

// Builds four contigs: the first 1000 genome bases, the rest of the genome, read 7 again, and a
// short contig of N and lowercase bases. substr(1000) throws if the genome is shorter than 1000
// bases.
std::vector<std::string> reference_for(const std::vector<FastqRead>& reads) {
    std::string genome;
    for (size_t i = 0; i < 30; ++i) genome += reads[i].sequence;
    std::vector<std::string> contigs = {genome.substr(0, 1000), genome.substr(1000), reads[7].sequence, "NNNNacgt"};
    return contigs;
}

// Builds a permutation of 0..n-1 shuffled by mt19937 with a fixed seed, so the same seed always
// gives the same stored order and the archives are reproducible.
std::vector<size_t> shuffled(size_t n, uint32_t seed) {
    std::vector<size_t> o(n);
    for (size_t i = 0; i < n; ++i) o[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(o.begin(), o.end(), rng);
    return o;
}

// Marks about one record in three as flipped (rng() % 3 == 0), deterministically for a given seed.
std::vector<bool> some_flips(size_t n, uint32_t seed) {
    std::vector<bool> f(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) f[i] = rng() % 3 == 0;
    return f;
}

// The four-column name template used by the layouts whose name_template flag is set and by
// template_and_reference_errors.
const std::vector<test::TemplateCol> kTemplate = {{false, "SRR042.", 0, 0}, {true, "", 1, 0}, {false, " len=x", 0, 0},
                                                  {true, "", -5, 6}};

// One parameter row for the layout suite. `name` becomes the test-name suffix; the flags pick
// which spec fields spec_of fills in.
struct ArchiveCase {
    const char* name;
    uint8_t version;
    bool keep_order;
    bool flips;
    bool shuffle;
    bool name_template;
    int reference_method;  // -1: none
};

// Flips and shuffles use fixed seeds 3 and 4, a reference is attached only when reference_method
// is 0 or more, and every layout is split into four chunks.
ReorderArchiveSpec spec_of(const ArchiveCase& c, const std::vector<FastqRead>& reads) {
    ReorderArchiveSpec s;
    s.read_version = c.version;
    s.keep_order = c.keep_order;
    if (c.flips) s.flips = some_flips(reads.size(), 3);
    if (c.shuffle) s.stored_order = shuffled(reads.size(), 4);
    if (c.name_template) s.name_template = kTemplate;
    if (c.reference_method >= 0) {
        s.reference = reference_for(reads);
        s.reference_method = static_cast<uint8_t>(c.reference_method);
    }
    s.chunks = 4;
    return s;
}

// Each test builds a 400-read corpus (seed 21) and its archive in SetUp. built_.expected and
// built_.fastq hold the records and the exact text every road must reproduce.
class ReorderArchive : public ::testing::TestWithParam<ArchiveCase> {
protected:
    void SetUp() override {
        reads_ = corpus(400, 21);
        built_ = test::build_reorder_archive(reads_, spec_of(GetParam(), reads_));
    }
    // The name that the selected-streams road gives: none beside a template
    // when the input order is kept.
    std::string subset_name(size_t i) const {
        return GetParam().keep_order && GetParam().name_template ? "" : built_.expected[i].name;
    }
    std::vector<FastqRead> reads_;
    BuiltReorderArchive built_;
};

TEST_P(ReorderArchive, fastq_text_is_byte_identical) {
    // One thread and four threads must give byte-identical text, so the output cannot depend on
    // how chunks are spread over workers.
    for (uint64_t threads : {1, 4}) {
        Decoded d = run(built_.bytes, threads);
        ASSERT_TRUE(d.result.ok()) << err(d.result);
        EXPECT_EQ(d.result->records, reads_.size());
        EXPECT_EQ(d.text, built_.fastq);
    }
}

TEST_P(ReorderArchive, fasta_and_every_record_selection) {
    // The expected FASTA headers use subset_name, so FASTA names follow the same rule as any
    // record selection that leaves out something.
    Decoded fa = run(built_.bytes, 2, true);
    ASSERT_TRUE(fa.result.ok()) << err(fa.result);
    std::string want;
    for (size_t i = 0; i < built_.expected.size(); ++i)
        want += ">" + subset_name(i) + "\n" + built_.expected[i].sequence + "\n";
    EXPECT_EQ(fa.text, want);

    // Each of the eight masks turns the three streams on or off: mask 0 selects none and mask 7
    // selects all. Even mask 0 must still produce one record per read.
    for (uint32_t mask = 0; mask < 8; ++mask) {
        const StreamSelect sel{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
        CollectSink sink;
        auto r = run_records(built_.bytes, sel, sink);
        ASSERT_TRUE(r.ok()) << mask << ": " << err(r);
        ASSERT_EQ(sink.records.size(), reads_.size());
        const bool all = mask == 7;
        for (size_t i = 0; i < reads_.size(); ++i) {
            const FastqRead& e = built_.expected[i];
            // Only the full selection gets the stored names. Any subset gets subset_name, and
            // every unselected field must come back empty.
            ASSERT_EQ(sink.records[i].name, sel.names ? (all ? e.name : subset_name(i)) : "") << mask << " " << i;
            ASSERT_EQ(sink.records[i].sequence, sel.sequence ? e.sequence : "") << mask << " " << i;
            ASSERT_EQ(sink.records[i].quality, sel.quality ? e.quality : "") << mask << " " << i;
        }
    }
}

TEST_P(ReorderArchive, verify_and_streaming_reader_decode_it) {
    // verify_archive on two threads must accept every layout.
    EXPECT_TRUE(verify_archive(ArchiveSource::from_bytes(built_.bytes), 2, std::nullopt).ok());
    // The streaming reader is tried with all streams and without names. Names are compared only
    // when selected.
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{false, true, true}}) {
        auto spawned = spawn_record_thread(std::make_unique<test::MemoryInput>(built_.bytes, 500), 2, sel,
                                           std::nullopt);
        ASSERT_TRUE(spawned.ok());
        RecordStream s = std::move(spawned).value();
        size_t i = 0;
        for (;;) {
            // An ok result holding an empty optional marks the end of the stream; an error fails
            // at once with its text.
            auto rec = receive_record(s);
            ASSERT_TRUE(rec.ok()) << rec.error().to_string();
            if (!*rec) break;
            ASSERT_LT(i, built_.expected.size());
            EXPECT_EQ((*rec)->sequence, built_.expected[i].sequence);
            EXPECT_EQ((*rec)->quality, built_.expected[i].quality);
            if (sel.names) EXPECT_EQ((*rec)->name, built_.expected[i].name);
            ++i;
        }
        // The count check catches a reader that stops early without an error.
        EXPECT_EQ(i, built_.expected.size());
    }
}

// The nine layouts cover read versions 2, 3 and 4, kept or stored order, flips, shuffles,
// templates and reference methods 0, 1 and 4. The last pairs a reference with a version-2 read
// coding. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReorderArchive,
    ::testing::Values(ArchiveCase{"clustered_stored_order", 2, false, false, false, false, -1},
                      ArchiveCase{"clustered_flips_template", 2, false, true, true, true, -1},
                      ArchiveCase{"clustered_keep_order_flips", 2, true, true, true, false, -1},
                      ArchiveCase{"rescue_keep_order_template", 3, true, true, true, true, -1},
                      ArchiveCase{"rescue_flips", 3, false, true, false, false, -1},
                      ArchiveCase{"global_nucleotide_keep_order", 4, true, true, true, false, 0},
                      ArchiveCase{"global_blocked_flips_template", 4, false, true, true, true, 1},
                      ArchiveCase{"global_refpack", 4, false, false, true, false, 4},
                      ArchiveCase{"clustered_with_unused_reference", 2, true, false, true, false, 4}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Output digest ----

TEST(ReorderDigest, damaged_digest_fails_after_complete_output) {
    // Only stored_digest is altered. The decode must write the whole FASTQ and flush it, and only
    // then report the digest mismatch, which shows the digest is compared after the output.
    const auto reads = corpus(200, 2);
    ReorderArchiveSpec spec;
    spec.flips = some_flips(reads.size(), 8);
    spec.stored_digest = 0x0123456789ABCDEFull;
    const auto built = test::build_reorder_archive(reads, spec);
    Decoded d = run(built.bytes);
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(d.result.error().kind(), ErrorKind::CrcMismatch);
    EXPECT_EQ(err(d.result), "corrupted zelk data: reorder output digest (crc mismatch)");
    EXPECT_EQ(d.text, built.fastq);
    EXPECT_GE(d.flushes, 1);

    // verify must report the same digest message as the text road.
    auto v = verify_archive(ArchiveSource::from_bytes(built.bytes), 2, std::nullopt);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(), "corrupted zelk data: reorder output digest (crc mismatch)");

    // All records arrive through the records road, then the mismatch.
    CollectSink all;
    EXPECT_EQ(err(run_records(built.bytes, StreamSelect::all(), all)),
              "corrupted zelk data: reorder output digest (crc mismatch)");
    EXPECT_EQ(all.records.size(), reads.size());
    // A subset computes no digest.
    CollectSink some;
    // A names-and-sequence selection and the FASTA road both leave out qualities. Both succeed
    // despite the bad digest.
    EXPECT_TRUE(run_records(built.bytes, StreamSelect{true, true, false}, some).ok());
    Decoded fa = run(built.bytes, 2, true);
    EXPECT_TRUE(fa.result.ok()) << err(fa.result);
}

TEST(ReorderDigest, digest_section_must_hold_eight_bytes_on_the_full_road) {
    const auto reads = corpus(100, 3);
    // Digest payloads of 7 and 9 bytes, one short of eight and one over, must both be refused as a
    // length error.
    for (size_t len : {7u, 9u}) {
        ReorderArchiveSpec spec;
        spec.digest_payload = Bytes(len, 0);
        const auto built = test::build_reorder_archive(reads, spec);
        Decoded d = run(built.bytes);
        EXPECT_EQ(err(d.result), "malformed zelk block: reorder output digest length");
        EXPECT_EQ(d.text, "");  // refused before any chunk is decoded
        CollectSink sink;
        // The subset road never reads the digest section, so its wrong length goes unnoticed
        // there.
        EXPECT_TRUE(run_records(built.bytes, StreamSelect{true, true, false}, sink).ok());
    }
}

TEST(ReorderDigest, empty_archive_checks_only_the_digest) {
    ReorderArchiveSpec spec;
    // With zero chunks and no reads, decoding succeeds with zero records and empty text.
    spec.chunks = 0;
    const auto built = test::build_reorder_archive({}, spec);
    Decoded d = run(built.bytes);
    ASSERT_TRUE(d.result.ok()) << err(d.result);
    EXPECT_EQ(d.result->records, 0u);
    EXPECT_EQ(d.text, "");
    // A stored digest of 1 must still fail, so even an empty output has its digest compared.
    spec.stored_digest = 1;
    EXPECT_EQ(err(run(test::build_reorder_archive({}, spec).bytes).result),
              "corrupted zelk data: reorder output digest (crc mismatch)");
}

// ---- Section checks ----

TEST(ReorderSections, totals_must_match_the_read_count) {
    const auto reads = corpus(100, 4);
    ReorderArchiveSpec spec;
    // 99 and 101 stored reads for 100 real ones, one under and one over, both end in the same
    // disagreement message.
    spec.stored_read_count = 99;
    EXPECT_EQ(err(run(test::build_reorder_archive(reads, spec).bytes).result),
              "malformed zelk block: reordered stream length disagreement");
    spec.stored_read_count = 101;
    EXPECT_EQ(err(run(test::build_reorder_archive(reads, spec).bytes).result),
              "malformed zelk block: reordered stream length disagreement");
    // Each single-stream selection also checks the total, whichever stream it decodes.
    for (StreamSelect sel : {StreamSelect{true, false, false}, StreamSelect{false, true, false},
                             StreamSelect{false, false, true}}) {
        CollectSink sink;
        EXPECT_EQ(err(run_records(test::build_reorder_archive(reads, spec).bytes, sel, sink)),
                  "malformed zelk block: reordered stream length disagreement");
    }
}

TEST(ReorderSections, huge_read_count_fails_to_allocate_after_decoding) {
    ReorderArchiveSpec spec;
    spec.chunks = 0;
    // With no chunks, a stored count of 2^62 gets through decoding and fails only when its slots
    // are reserved.
    spec.stored_read_count = uint64_t{1} << 62;
    EXPECT_EQ(err(run(test::build_reorder_archive({}, spec).bytes).result),
              "malformed zelk block: reorder read count too large to allocate");
    // The allocators refuse 2^62 slots and UINT64_MAX lengths rather than attempting them. A zero
    // request succeeds with zero capacity.
    EXPECT_FALSE(alloc_read_slots(uint64_t{1} << 62).ok());
    EXPECT_FALSE(alloc_read_lengths(UINT64_MAX).ok());
    auto zero = alloc_read_slots(0);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->capacity(), 0u);
}

// A mode-0 quality stream of one symbol that declares `count` reads of
// `length` each and codes nothing: decoding it yields all the declared bytes.
Bytes declared_only_quality(uint64_t count, uint64_t length) {
    Bytes q = {2, 0, 0, 1, 'I'};
    // The read count and the length follow the fixed head as varints, so the stream stays a few
    // bytes long however large a total it declares.
    test::put_varint(q, count);
    q.push_back(1);  // one length for every read
    test::put_varint(q, length);
    return q;
}

// Quality chunks whose heads declare more reads than read_count, or (with
// the sequences decoded) more qualities than the bases, fail every road
// with the error that decoding them would have ended in, but are refused from
// their heads: nothing near the declared total is reserved.
TEST(ReorderSections, quality_chunks_that_cannot_agree_are_refused_before_decoding) {
    const auto reads = corpus(120, 7);
    const std::string disagreement = "malformed zelk block: reordered stream length disagreement";
    const std::string mismatch = "malformed zelk block: reordered sequence length mismatch";
    struct Case {
        const char* name;
        bool keep_count;  // chunk 0's own read count, 1 MiB each; else 2^16 reads of 1 KiB
        const std::string& error;
        bool quality_alone;  // checked with only qualities selected (a count needs no bases)
    };
    // "count" declares 2^16 reads of 1 KiB, far more than 120 reads. "total" keeps chunk 0's real
    // read count but gives each read 1 MiB, so the qualities outnumber the bases. The 16 MiB bound
    // sits below the 64 MiB the "count" case declares.
    const Case cases[] = {{"count", false, disagreement, true}, {"total", true, mismatch, false}};
    const size_t kBound = size_t{16} << 20;
    for (const Case& c : cases) {
        for (const bool keep_order : {false, true}) {
            ReorderArchiveSpec spec;
            spec.keep_order = keep_order;
            // Kept input order also gets a shuffled stored order, so the refusal is checked on
            // both orderings.
            if (keep_order) spec.stored_order = shuffled(reads.size(), 3);
            spec.tamper_chunks = [&](auto&, auto&, auto& q) {
                // The tamper decodes chunk 0's real qualities only to learn its read count, then
                // replaces the chunk with a head-only stream of the chosen size.
                const uint64_t count = c.keep_count ? decode_qualities(q[0], {})->lengths.size() : uint64_t{1} << 16;
                q[0] = declared_only_quality(count, c.keep_count ? uint64_t{1} << 20 : 1024);
            };
            const Bytes archive = test::build_reorder_archive(reads, spec).bytes;

            // The probe is reset before each road, so largest_allocation measures only that road.
            test::reset_largest_allocation();
            Decoded d = run(archive);
            EXPECT_EQ(err(d.result), c.error) << c.name;
            EXPECT_TRUE(d.text.empty()) << c.name;
            EXPECT_LT(test::largest_allocation(), kBound) << c.name;

            test::reset_largest_allocation();
            auto v = verify_archive(ArchiveSource::from_bytes(archive), 2, std::nullopt);
            ASSERT_FALSE(v.ok()) << c.name;
            EXPECT_EQ(v.error().to_string(), c.error) << c.name;
            EXPECT_LT(test::largest_allocation(), kBound) << c.name;

            for (StreamSelect sel : {StreamSelect::all(), StreamSelect{false, true, true},
                                     StreamSelect{true, false, true}, StreamSelect{false, false, true}}) {
                // The "total" mismatch needs the bases to compare with, so it is only checked on
                // roads that decode sequences.
                if (!sel.sequence && !c.quality_alone) continue;
                CollectSink sink;
                test::reset_largest_allocation();
                // With sequences the case's own error is expected. A quality-only road can only
                // find the count disagreement.
                EXPECT_EQ(err(run_records(archive, sel, sink)), sel.sequence ? c.error : disagreement) << c.name;
                // A refusal from the heads comes before any record, so the sink stays empty.
                EXPECT_TRUE(sink.records.empty()) << c.name;
                EXPECT_LT(test::largest_allocation(), kBound) << c.name;
            }
        }
    }
}

// Quality chunks that declare less than the archive holds (fewer reads than
// read_count, fewer qualities than the bases) are decoded, and every road
// fails where the format's checks find it: a read_count that cannot be
// reserved once the chunks have decoded, a quality chunk's own error, or the
// first record whose two lengths differ, after the records before it went
// out. Roads without the qualities, or without a length to compare them
// with, pass where nothing else is wrong.
TEST(ReorderSections, quality_chunks_declaring_less_are_decoded) {
    const auto reads = corpus(120, 7);
    const std::string ok = "<ok>";
    const std::string too_large = "malformed zelk block: reorder read count too large to allocate";
    const std::string mismatch = "malformed zelk block: reordered sequence length mismatch";
    const std::string outside = "malformed fqzcomp stream: decoded symbol outside alphabet";
    // Set by a tamper: the stored index of the first record whose lengths differ.
    size_t first_mismatch = 0;
    // Chunk 1's qualities, re-coded with its fourth read one byte short.
    const auto one_short = [&](auto&, auto&, auto& q) {
        auto chunk = decode_qualities(q[1], {});
        // The first bad record is the fourth read of chunk 1 in stored order. For example, if
        // chunk 0 holds 30 reads, the first bad record is stored index 33.
        first_mismatch = decode_qualities(q[0], {})->lengths.size() + 3;
        // at is the sum of the first four lengths minus one, the index of the fourth read's last
        // quality byte. Lengths 100, 100, 100, 100 give 399.
        const size_t at = std::accumulate(chunk->lengths.begin(), chunk->lengths.begin() + 4, size_t{0}) - 1;
        chunk->qualities.erase(chunk->qualities.begin() + static_cast<std::ptrdiff_t>(at));
        // Shortening the length together with erasing the byte keeps the chunk self-consistent, so
        // it decodes and only the comparison with its sequence fails.
        chunk->lengths[3] -= 1;
        q[1] = test::encode_quality_stream(chunk->lengths, chunk->qualities, {}, 0);
    };
    // Chunk 0 as 10 reads of 5 whose first symbol falls outside the
    // three-symbol alphabet (the 4-slot table's last slot).
    const auto undecodable = [](auto&, auto&, auto& q) {
        q[0] = Bytes{2, 0, 0, 3, 'A', 'B', 'C', 10, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF};
    };
    struct Case {
        const char* name;
        bool keep_order;
        std::optional<uint64_t> read_count;
        std::function<void(std::vector<Bytes>&, std::vector<Bytes>&, std::vector<Bytes>&)> tamper;
        const std::string& full;           // FASTQ text, verify, all streams
        const std::string& with_bases;     // sequence and quality selected
        const std::string& quality_alone;  // quality without the sequence
        const std::string& others;         // FASTA, names or sequence without quality
        bool delivers;                     // records before first_mismatch go out first
    };
    // Huge read counts fail on every road with no records. One short quality fails the roads that
    // compare lengths, after the earlier records went out. The undecodable chunk fails every road
    // that decodes qualities, and the rest pass.
    const Case cases[] = {
        {"read count 2^62", true, uint64_t{1} << 62, nullptr, too_large, too_large, too_large, too_large, false},
        {"read count 2^64-1", true, UINT64_MAX, nullptr, too_large, too_large, too_large, too_large, false},
        {"read count 2^62, stored order", false, uint64_t{1} << 62, nullptr, too_large, too_large, too_large,
         too_large, false},
        {"one quality short", false, std::nullopt, one_short, mismatch, mismatch, ok, ok, true},
        {"one quality short, input order", true, std::nullopt, one_short, mismatch, mismatch, ok, ok, true},
        {"fewer quality reads, undecodable", false, std::nullopt, undecodable, outside, outside, outside, ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReorderArchiveSpec spec;
        spec.keep_order = c.keep_order;
        // Every case carries flips (seed 5), so the delivered prefix is checked with reversed
        // records too.
        spec.flips = some_flips(reads.size(), 5);
        if (c.keep_order) spec.stored_order = shuffled(reads.size(), 3);
        spec.stored_read_count = c.read_count;
        spec.tamper_chunks = c.tamper;
        // first_mismatch is reset before each build; only a tamper sets it, so a value from a
        // previous case cannot leak into this one.
        first_mismatch = 0;
        const BuiltReorderArchive built = test::build_reorder_archive(reads, spec);
        const size_t delivered = c.delivers ? first_mismatch : 0;
        // A delivering case whose tamper never ran would expect zero records and hide the ordering
        // being checked.
        ASSERT_TRUE(!c.delivers || delivered > 0);
        const std::vector<FastqRead> before(built.expected.begin(), built.expected.begin() + delivered);

        Decoded fastq = run(built.bytes);
        EXPECT_EQ(err(fastq.result), c.full);
        // The text road must have written exactly the records before the first mismatch and
        // nothing of the bad one.
        EXPECT_EQ(fastq.text, test::fastq_text(before));
        EXPECT_EQ(err(run(built.bytes, 2, true).result), c.others) << "fasta";
        auto v = verify_archive(ArchiveSource::from_bytes(built.bytes), 2, std::nullopt);
        EXPECT_EQ(v.ok() ? ok : v.error().to_string(), c.full) << "verify";

        // Every selection but none (which would hand out read_count empty records).
        for (uint32_t mask = 1; mask < 8; ++mask) {
            const StreamSelect sel{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            // Mask 7 expects the full result; otherwise sequence with quality, quality alone, or
            // the rest, matching the case's columns.
            const std::string& want = mask == 7                      ? c.full
                                      : sel.sequence && sel.quality ? c.with_bases
                                      : sel.quality                 ? c.quality_alone
                                                                    : c.others;
            // A passing road gives every read. A failing one gives the prefix only when it decodes
            // both sequence and quality, and nothing otherwise.
            const size_t records = want == ok ? reads.size() : (sel.sequence && sel.quality ? delivered : 0);
            CollectSink sink;
            EXPECT_EQ(err(run_records(built.bytes, sel, sink)), want) << "records " << mask;
            ASSERT_EQ(sink.records.size(), records) << "records " << mask;
            // Contents are compared only on the full selection, where names and every field match
            // built.expected.
            if (mask == 7) {
                for (size_t i = 0; i < records; ++i) {
                    EXPECT_EQ(sink.records[i].sequence, built.expected[i].sequence) << i;
                    EXPECT_EQ(sink.records[i].quality, built.expected[i].quality) << i;
                }
            }
            // The streaming reader is tried only on masks 7, 6 and 4, the ones that include bit 4.
            if (mask != 7 && mask != 6 && mask != 4) continue;
            auto spawned = spawn_record_thread(std::make_unique<test::MemoryInput>(built.bytes, 500), 2, sel,
                                               std::nullopt);
            ASSERT_TRUE(spawned.ok());
            RecordStream stream = std::move(spawned).value();
            size_t received = 0;
            ArchiveResult<std::optional<FastqRecord>> next = receive_record(stream);
            // The loop counts records until the end or the first error, and keeps the last result
            // so its text can be compared.
            for (; next.ok() && *next; next = receive_record(stream)) ++received;
            EXPECT_EQ(next.ok() ? ok : next.error().to_string(), want) << "reader " << mask;
            EXPECT_EQ(received, records) << "reader " << mask;
        }
    }
}

TEST(ReorderSections, chunk_crc_names_its_label_and_subsets_skip_it) {
    const auto reads = corpus(150, 5);
    const auto built = test::build_reorder_archive(reads, ReorderArchiveSpec{});
    Bytes damaged = built.bytes;
    // Flipping bit 0x40 nine bytes into quality block 1 must be named in the CRC message. The
    // names-and-sequence road skips that block and delivers all 150 records.
    damaged[built.section_offset("reorder quality block 1") + 9] ^= 0x40;
    EXPECT_EQ(err(run(damaged).result), "corrupted zelk data: reorder quality block 1 (crc mismatch)");
    CollectSink sink;
    EXPECT_TRUE(run_records(damaged, StreamSelect{true, true, false}, sink).ok());
    EXPECT_EQ(sink.records.size(), reads.size());

    Bytes seq = built.bytes;
    // Damage in sequence block 2 gives the same labelled message from the text road and from
    // verify on one thread.
    seq[built.section_offset("reorder sequence block 2") + 12] ^= 1;
    EXPECT_EQ(err(run(seq).result), "corrupted zelk data: reorder sequence block 2 (crc mismatch)");
    auto v = verify_archive(ArchiveSource::from_bytes(seq), 1, std::nullopt);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(), "corrupted zelk data: reorder sequence block 2 (crc mismatch)");
}

TEST(ReorderSections, chunk_decode_errors_carry_their_codec_error) {
    const auto reads = corpus(120, 6);
    // Rebuilds the archive with the given edit to the sequence, name and quality chunk lists, then
    // decodes it as text.
    auto with = [&](auto edit) {
        ReorderArchiveSpec spec;
        spec.tamper_chunks = edit;
        return run(test::build_reorder_archive(reads, spec).bytes);
    };
    // Replacing sequence chunk 1 with the single byte 9 gives a ClusteredStream error about an
    // unsupported version.
    Decoded seq = with([](auto& s, auto&, auto&) { s[1] = Bytes{9}; });
    EXPECT_EQ(seq.result.error().kind(), ErrorKind::ClusteredStream);
    EXPECT_EQ(err(seq.result), "malformed clustered stream: unsupported version");
    {
        // Verify reports the chunk's own error, not the output digest.
        ReorderArchiveSpec spec;
        spec.tamper_chunks = [](auto& s, auto&, auto&) { s[1] = Bytes{9}; };
        auto v = verify_archive(ArchiveSource::from_bytes(test::build_reorder_archive(reads, spec).bytes), 2,
                                std::nullopt);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().to_string(), "malformed clustered stream: unsupported version");
    }
    // Garbage in a name chunk and in a quality chunk is reported with NameStream and QualityStream
    // kinds, so each codec's own error reaches the caller.
    Decoded names = with([](auto&, auto& n, auto&) { n[2] = Bytes{0x77}; });
    EXPECT_EQ(names.result.error().kind(), ErrorKind::NameStream);
    Decoded qual = with([](auto&, auto&, auto& q) { q[0] = Bytes{0x77, 0, 0}; });
    EXPECT_EQ(qual.result.error().kind(), ErrorKind::QualityStream);
    // A version-4 block in an archive without a reference.
    ReorderArchiveSpec v4;
    v4.read_version = 4;
    v4.reference = reference_for(reads);
    // The same version-4 coding with a reference attached decodes cleanly, which isolates the
    // missing reference as the cause of the failure below.
    auto built = test::build_reorder_archive(reads, v4);
    ReorderArchiveSpec plain;
    plain.tamper_chunks = [](auto& s, auto&, auto&) {
        s[0] = test::encode_raw_read_block(test::plan_global({"ACGT"}, {"ACGT"}));
    };
    Decoded no_ref = run(test::build_reorder_archive(reads, plain).bytes);
    EXPECT_EQ(err(no_ref.result), "malformed clustered stream: version-4 block without reference");
    EXPECT_TRUE(run(built.bytes).result.ok());
}

TEST(ReorderSections, template_and_reference_errors) {
    const auto reads = corpus(60, 7);
    ReorderArchiveSpec spec;
    spec.name_template = kTemplate;
    auto built = test::build_reorder_archive(reads, spec);
    // Column tag of the first template column: payload byte 1.
    Bytes bad = built.bytes;
    // The section starts at section_offset; at points one byte past the payload start, at
    // section_offset + 9.
    const uint64_t at = built.section_offset("reorder name template") + 8 + 1;
    bad[at] = 7;
    // Re-seal the slice CRC so the parser sees the damage.
    const uint32_t len = bad[at - 9] | bad[at - 8] << 8 | bad[at - 7] << 16 | uint32_t{bad[at - 6]} << 24;
    // The CRC covers len bytes from the payload start, at - 1, and is written little-endian into
    // the four bytes after the length.
    const uint32_t crc = test::crc_of(bad.data() + at - 1, len);
    for (int i = 0; i < 4; ++i) bad[at - 5 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Decoded d = run(bad);
    EXPECT_EQ(d.result.error().kind(), ErrorKind::NameStream);
    EXPECT_EQ(err(d.result), "malformed name stream: bad name-template column tag");

    ReorderArchiveSpec ref;
    ref.reference = std::vector<std::string>{"ACGT"};
    ref.read_version = 4;
    ref.reference_method = 0;
    auto rb = test::build_reorder_archive(reads, ref);
    Bytes bad_ref = rb.bytes;
    const uint64_t ro = rb.section_offset("reorder global reference") + 8;
    bad_ref[ro] = 2;  // unknown method
    // Same section layout as above: the length in the first four bytes, the CRC in the next four,
    // and the payload from byte 8, where ro points.
    const uint32_t rlen = bad_ref[ro - 8] | bad_ref[ro - 7] << 8 | bad_ref[ro - 6] << 16 | uint32_t{bad_ref[ro - 5]} << 24;
    const uint32_t rcrc = test::crc_of(bad_ref.data() + ro, rlen);
    for (int i = 0; i < 4; ++i) bad_ref[ro - 4 + i] = static_cast<uint8_t>(rcrc >> (8 * i));
    EXPECT_EQ(err(run(bad_ref).result), "malformed zelk block: reorder reference: bad method tag");
    // Names alone do not need the reference: it is skipped unread.
    CollectSink names;
    EXPECT_TRUE(run_records(bad_ref, StreamSelect{true, false, false}, names).ok());
}

TEST(ReorderSections, encryption_bit_is_ignored_and_counts_must_be_readable) {
    const auto reads = corpus(80, 8);
    ReorderArchiveSpec spec;
    // The encryption feature bit and an encryption header record are set, yet the decode must give
    // exactly the normal text.
    spec.required_features = 0x2;
    spec.header_extensions = test::encryption_record({});
    const auto built = test::build_reorder_archive(reads, spec);
    Decoded d = run(built.bytes);
    ASSERT_TRUE(d.result.ok()) << err(d.result);
    EXPECT_EQ(d.text, built.fastq);

    // The archive is cut to a short prefix whose length is computed from its own header bytes.
    // Reading past the cut must end in an Io error with the short-read text.
    Bytes cut(built.bytes.begin(), built.bytes.begin() + 25 + built.bytes[19] + 5);
    Decoded c = run(cut);
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(err(c.result), "failed to fill whole buffer");
}

TEST(ReorderSections, sink_error_ends_the_decode_unchanged) {
    const auto built = test::build_reorder_archive(corpus(100, 9), ReorderArchiveSpec{});
    // With all streams and with sequence alone, the sink's error ends the decode with its own kind
    // and text, and no record is lost or added before it.
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{false, true, false}}) {
        CollectSink sink;
        sink.fail_at = 40;
        auto r = run_records(built.bytes, sel, sink);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(err(r), "sink full");
        EXPECT_EQ(sink.records.size(), 40u);
    }
}

// ---- Permutation, flips and record checks ----

Bytes perm_of(std::vector<uint32_t> p) { return test::permutation_section(p); }

// Builds a vector of strings from literals to keep the permutation cases short.
std::vector<std::string> seqs(std::initializer_list<const char*> s) { return {s.begin(), s.end()}; }

TEST(Permutation, positions_move_sequences_and_flips_apply_first) {
    // Stored sequence i goes to position p[i]: S0 to 2, S1 to 0, S2 to 1, giving S1, S2, S0.
    auto r = apply_permutation(seqs({"S0", "S1", "S2"}), {}, perm_of({2, 0, 1}), 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, seqs({"S1", "S2", "S0"}));
    // Bit 0x01 flips stored sequence 0 before it moves: ACGTNacgtx becomes xacgtNACGT, with case
    // kept and x unchanged, and then lands at position 1.
    auto f = apply_permutation(seqs({"ACGTNacgtx", "AAC"}), Bytes{0x01}, perm_of({1, 0}), 2);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, seqs({"AAC", "xacgtNACGT"}));
}

TEST(Permutation, every_refusal_reports_its_text) {
    auto text = [](const ArchiveResult<std::vector<std::string>>& r) {
        return r.ok() ? std::string("<ok>") : r.error().to_string();
    };
    EXPECT_EQ(text(apply_permutation(seqs({"A", "C"}), {}, Bytes{0x55, 1}, 2)), "malformed zelk block: bad permutation");
    // A well-formed rANS stream of seven bytes decodes, but its length does not fit two records.
    auto planes = rans_encode(Bytes(7, 0), RansOrder::Order0);
    EXPECT_EQ(text(apply_permutation(seqs({"A", "C"}), {}, planes.value(), 2)),
              "malformed zelk block: permutation length mismatch");
    // Position 2 is past the last of two records.
    EXPECT_EQ(text(apply_permutation(seqs({"A", "C"}), {}, perm_of({0, 2}), 2)),
              "malformed zelk block: permutation out of range");
    // More stored sequences than records.
    EXPECT_EQ(text(apply_permutation(seqs({"A", "C", "G"}), {}, perm_of({0, 1}), 2)),
              "malformed zelk block: permutation out of range");
    // A position used twice: no error here, the later sequence stays.
    auto twice = apply_permutation(seqs({"A", "C"}), {}, perm_of({1, 1}), 2);
    ASSERT_TRUE(twice.ok());
    // Position 0 is never filled and stays empty; the second sequence overwrites the first at
    // position 1.
    EXPECT_EQ(*twice, seqs({"", "C"}));
}

// read_count is taken from the number of sequences. The quality bytes are one string that the
// lengths split into records.
ReorderStreams streams_of(std::vector<std::string> s, std::vector<std::string> names, std::vector<uint32_t> qlens,
                          std::string qbytes) {
    ReorderStreams st;
    st.read_count = s.size();
    st.sequences = std::move(s);
    st.names = std::move(names);
    st.quality_lengths = std::move(qlens);
    st.quality_bytes.assign(qbytes.begin(), qbytes.end());
    return st;
}

struct Emitted {
    ArchiveResult<uint64_t> result;
    std::vector<FastqRead> records;
};

// Copies each emitted view into a record. The consumer never fails, so the result shows only
// emit_reorder_records' own checks.
Emitted emit(ReorderStreams st, bool keep) {
    std::vector<FastqRead> out;
    auto r = emit_reorder_records(st, keep, [&](std::string_view n, std::string_view s, std::string_view q) {
        out.push_back({std::string(n), std::string(s), std::string(q)});
        return ArchiveResult<Unit>(Unit{});
    });
    return {std::move(r), std::move(out)};
}

TEST(Records, flip_bitmap_reverses_quality_only_without_kept_order) {
    // Bitmap 0x05: records 0 and 2 flipped, records 1 and 3..9 not.
    std::vector<std::string> s, n;
    std::vector<uint32_t> ql;
    std::string qb;
    for (int i = 0; i < 10; ++i) {
        s.push_back("AAC");
        n.push_back("r" + std::to_string(i));
        ql.push_back(3);
        qb += "ABC";
    }
    auto st = streams_of(s, n, ql, qb);
    st.flip_bitmap = {0x05};
    // Without kept order, each flipped record gets its reverse complement, AAC to GTT, and its
    // quality reversed, ABC to CBA.
    Emitted e = emit(st, false);
    ASSERT_TRUE(e.result.ok());
    for (int i = 0; i < 10; ++i) {
        const bool flipped = i == 0 || i == 2;
        EXPECT_EQ(e.records[i].sequence, flipped ? "GTT" : "AAC") << i;
        EXPECT_EQ(e.records[i].quality, flipped ? "CBA" : "ABC") << i;
    }
    // The returned value must equal the output digest computed over the emitted records.
    EXPECT_EQ(*e.result, test::output_digest_of(e.records));

    auto kept = streams_of(s, n, ql, qb);
    kept.flip_bitmap = {0x05};
    std::vector<uint32_t> ident(10);
    for (uint32_t i = 0; i < 10; ++i) ident[i] = i;
    kept.permutation = perm_of(ident);
    // With kept order and an identity permutation, record 0's sequence is still complemented but
    // its quality stays ABC.
    Emitted k = emit(kept, true);
    ASSERT_TRUE(k.result.ok()) << k.result.error().to_string();
    EXPECT_EQ(k.records[0].sequence, "GTT");
    EXPECT_EQ(k.records[0].quality, "ABC");
}

TEST(Records, length_checks) {
    // Record 0 takes QQ. Record 1 needs 3 of the 2 bytes left, so it underruns.
    Emitted under = emit(streams_of(seqs({"AC", "GT"}), seqs({"a", "b"}), {2, 3}, "QQQQ"), false);
    EXPECT_EQ(under.result.error().to_string(), "malformed zelk block: quality underrun");
    EXPECT_EQ(under.records.size(), 1u);  // record 0 went out before record 1 failed
    // Sequence length 2 against quality length 3 is a mismatch, not an underrun.
    Emitted mismatch = emit(streams_of(seqs({"AC"}), seqs({"a"}), {3}, "QQQ"), false);
    EXPECT_EQ(mismatch.result.error().to_string(), "malformed zelk block: reordered sequence length mismatch");
    // Two sequences on one position: the empty record fails its length check
    // unless its quality is empty too.
    auto dup = streams_of(seqs({"AC", "GT"}), seqs({"a", "b"}), {2, 2}, "QQQQ");
    dup.permutation = perm_of({1, 1});
    EXPECT_EQ(emit(std::move(dup), true).result.error().to_string(),
              "malformed zelk block: reordered sequence length mismatch");
    // The unfilled record's quality length is 0, matching its empty sequence, so the duplicate
    // position passes.
    auto dup0 = streams_of(seqs({"AC", "GT"}), seqs({"a", "b"}), {0, 2}, "QQ");
    dup0.permutation = perm_of({1, 1});
    Emitted passes = emit(std::move(dup0), true);
    ASSERT_TRUE(passes.result.ok());
    EXPECT_EQ(passes.records[0].sequence, "");
    EXPECT_EQ(passes.records[1].sequence, "GT");
}

TEST(Records, template_names_follow_the_record_number) {
    auto st = streams_of(seqs({"A", "C"}), {}, {1, 1}, "II");
    auto t = parse_name_template(test::name_template_bytes({{false, "r", 0, 0}, {true, "", 1, 5}}));
    ASSERT_TRUE(t.ok());
    st.name_template = *t;
    Emitted e = emit(std::move(st), false);
    ASSERT_TRUE(e.result.ok());
    // The expected names show record numbering starting at 1 and padded to five digits.
    EXPECT_EQ(e.records[0].name, "r00001");
    EXPECT_EQ(e.records[1].name, "r00002");
}

TEST(Records, consumer_error_passes_unchanged) {
    auto st = streams_of(seqs({"A", "C"}), seqs({"a", "b"}), {1, 1}, "II");
    int calls = 0;
    auto r = emit_reorder_records(st, false, [&](std::string_view, std::string_view, std::string_view) {
        ++calls;
        return ArchiveResult<Unit>(make_err(ArchiveError(IoError::other("disk full"))));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "disk full");
    // One call shows emission stops at the consumer's first error, and its text passes through
    // unchanged.
    EXPECT_EQ(calls, 1);
}

// ---- Damage ----

TEST(ReorderFuzz, truncated_and_flipped_archives_never_crash) {
    // The richest layout: kept order, flips, a shuffled stored order, and version-4 reads with
    // reference method 4.
    ReorderArchiveSpec spec;
    spec.keep_order = true;
    spec.flips = some_flips(120, 1);
    spec.stored_order = shuffled(120, 2);
    spec.read_version = 4;
    const auto reads = corpus(120, 10);
    spec.reference = reference_for(reads);
    spec.reference_method = 4;
    const auto built = test::build_reorder_archive(reads, spec);
    // About 150 prefixes, stepping by 1 + size / 150, and every truncated archive must fail rather
    // than decode.
    for (size_t cut = 0; cut < built.bytes.size(); cut += 1 + built.bytes.size() / 150) {
        Bytes t(built.bytes.begin(), built.bytes.begin() + cut);
        Decoded d = run(t, 2);
        EXPECT_FALSE(d.result.ok()) << cut;
    }
    // A fixed seed makes the damage reproducible. Each of one to four chosen bytes is XORed with a
    // value from 1 to 255, so it always changes.
    std::mt19937 rng(99);
    for (int i = 0; i < 150; ++i) {
        Bytes t = built.bytes;
        const int flips = 1 + rng() % 4;
        for (int k = 0; k < flips; ++k) t[rng() % t.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        (void)run(t, 2);
        CollectSink sink;
        (void)run_records(t, StreamSelect{false, true, true}, sink);
    }
}

}  // namespace
}  // namespace zelk
