// Whole-archive decode of real reads: round trips through the test archive
// builder, encryption, the global reference, and damage at every structure
// with the partial output that each failure leaves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "allocation_probe.h"
#include "core/access/random_access.h"
#include "core/block/block.h"
#include "core/pipeline/decode.h"
#include "core/stream/record_stream.h"
#include "fqzcomp/quality_internal.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/memory_streams.h"
#include "support/quality_encoders.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BuiltArchive;
using test::Bytes;
using test::FastqRead;

// Holds the result together with all text the decoder wrote, so failing runs can be checked for
// the partial output they leave.
struct Decoded {
    ArchiveResult<DecodeSummary> result;
    std::string text;
};

// Decodes from memory with the given thread count, FASTA switch and optional passphrase. max_chunk
// limits the bytes each input read returns.
Decoded run(const Bytes& archive, uint64_t threads, bool fasta = false,
            std::optional<std::string> passphrase = std::nullopt, size_t max_chunk = SIZE_MAX) {
    test::MemoryInput in(archive, max_chunk);
    test::StringOutput out;
    DecodeOptions o;
    o.threads = threads;
    o.fasta = fasta;
    o.passphrase = std::move(passphrase);
    // The output text is kept whether or not the decode succeeds.
    auto r = decode_archive(in, o, out);
    return {std::move(r), std::move(out.text)};
}

// Built once and reused by the tests that ask for it.
const std::vector<FastqRead>& illumina() {
    static const std::vector<FastqRead> reads = test::illumina_reads();
    return reads;
}

// FASTQ text of blocks [0, k) of an archive built with `per` reads per block.
std::string first_blocks(std::span<const FastqRead> reads, size_t per, size_t k) {
    // Blocks hold per reads each, so blocks [0, k) are the first k * per reads, clipped to the
    // reads there are. For example, per 30 and k 6 give 180 reads, and any k past the last block
    // gives every read.
    return test::fastq_text(reads.first(std::min(reads.size(), k * per)));
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    const char* name;
    // A plain function pointer, so the read sets below are named functions rather than capturing
    // lambdas.
    std::vector<FastqRead> (*reads)();
    size_t per_block;
    uint8_t seq_codec;
    uint8_t quality_mode;
};

class RoundTripReal : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripReal, fastq_and_fasta_are_byte_identical_at_every_thread_count) {
    const RoundTrip& c = GetParam();
    const std::vector<FastqRead> reads = c.reads();
    ArchiveOptions opts;
    opts.reads_per_block = c.per_block;
    opts.seq_codec = c.seq_codec;
    opts.quality_mode = c.quality_mode;
    const BuiltArchive a = test::build_archive(reads, opts);
    const std::string want = test::fastq_text(reads);
    const std::string want_fa = test::fasta_text(reads);
    for (uint64_t threads : {1u, 2u, 8u}) {
        // The two-thread run reads its input 777 bytes at a time, so block frames arrive split
        // across reads. The other runs read it whole.
        Decoded d = run(a.bytes, threads, false, std::nullopt, threads == 2 ? 777 : SIZE_MAX);
        ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
        EXPECT_EQ(d.result->records, reads.size());
        // Comparing with == inside EXPECT_TRUE keeps gtest from printing both large texts when
        // they differ.
        EXPECT_TRUE(d.text == want) << "threads " << threads;
        Decoded f = run(a.bytes, threads, true);
        ASSERT_TRUE(f.result.ok()) << f.result.error().to_string();
        EXPECT_EQ(f.result->records, reads.size());
        EXPECT_TRUE(f.text == want_fa) << "fasta, threads " << threads;
    }
}

std::vector<FastqRead> illumina_all() { return test::illumina_reads(); }
std::vector<FastqRead> illumina_300() { return test::illumina_reads(300); }
std::vector<FastqRead> hiseq_all() { return test::hiseq_reads(); }
// Nanopore names carry up to 71 digit/non-digit tokens, more than the names
// stream's 64 op columns can hold for a block; the long reads are what this
// case exercises, so names are cut to their first word (the read id).
std::vector<FastqRead> nanopore_all() {
    std::vector<FastqRead> reads = test::nanopore_reads();
    // find returns npos when there is no space, and substr then keeps the whole name.
    for (FastqRead& r : reads) r.name = r.name.substr(0, r.name.find(' '));
    return reads;
}

// The last argument names each instance after its RoundTrip's name.
INSTANTIATE_TEST_SUITE_P(
    Archives, RoundTripReal,
    ::testing::Values(RoundTrip{"illumina_cm_q1", illumina_all, 128, 0, 1},
                      RoundTrip{"illumina_q0", illumina_300, 100, 0, 0},
                      RoundTrip{"illumina_q3", illumina_300, 100, 0, 3},
                      RoundTrip{"illumina_q4", illumina_300, 100, 0, 4},
                      RoundTrip{"illumina_q5", illumina_300, 100, 0, 5},
                      RoundTrip{"illumina_q6", illumina_300, 100, 0, 6},
                      RoundTrip{"illumina_reflzma", illumina_300, 100, 3, 1},
                      RoundTrip{"hiseq_one_block", hiseq_all, 100000, 0, 1},
                      RoundTrip{"nanopore", nanopore_all, 40, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Model tables are reused from block to block of a call (it maps a few
// regions, not one per block), and none is held once the call has returned.
TEST(QualityTables, reused_for_the_blocks_of_a_call_and_none_held_after) {
    // Sixty seconds of idle keep time means pooled tables outlive the gaps in this test. The
    // returned value is restored at the end.
    const auto keep = fqz::set_idle_keep_time(std::chrono::milliseconds(60000));
    for (uint8_t mode : {1, 3, 5}) {
        ArchiveOptions opts;
        opts.reads_per_block = 20;
        opts.quality_mode = mode;
        const BuiltArchive a = test::build_archive(illumina_300(), opts);
        for (uint64_t threads : {1u, 2u}) {
            // Releasing first means the count of maps taken next belongs to this call alone.
            fqz::release_pooled_tables();
            const uint64_t maps = fqz::pooled_table_stats().maps;
            test::MemoryInput in(a.bytes);
            // A sink that accepts and discards every record, so only the decoding is exercised.
            struct : RecordSink {
                Result<Unit, IoError> consume(FastqRecord) override { return Unit{}; }
            } sink;
            DecodeOptions o;
            o.threads = threads;
            auto r = decode_archive_records(in, o, StreamSelect::all(), sink);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            const uint64_t mapped = fqz::pooled_table_stats().maps - maps;
            EXPECT_GT(mapped, 0u) << "mode " << int(mode) << " threads " << threads;
            // 300 reads at 20 per block make 15 blocks. Mapping at most 5 tables per thread shows
            // they are reused across blocks.
            EXPECT_LE(mapped, 5 * threads) << "mode " << int(mode) << ": 15 blocks";
            // No table is still lent once the decode has returned.
            EXPECT_EQ(fqz::pooled_table_stats().lent, 0u) << "mode " << int(mode) << " threads " << threads;
        }
    }
    // Releases the pool and restores the keep time, so later tests start from the usual state.
    fqz::release_pooled_tables();
    fqz::set_idle_keep_time(keep);
}

class CollectSink final : public RecordSink {
public:
    Result<Unit, IoError> consume(FastqRecord r) override {
        // Refuses the record that would make the count exceed fail_at, without storing it. For
        // example, fail_at 120 stores 120 records and fails the 121st. SIZE_MAX never fails.
        if (records.size() == fail_at) return make_err(IoError::other("record receiver dropped"));
        records.push_back(std::move(r));
        return Unit{};
    }
    std::vector<FastqRecord> records;
    size_t fail_at = SIZE_MAX;
};

TEST(RecordOutput, every_selection_yields_its_fields) {
    const std::vector<FastqRead> reads = test::illumina_reads(300);
    ArchiveOptions opts;
    opts.reads_per_block = 70;
    opts.quality_mode = 3;  // coded against the bases: quality alone still needs them
    const BuiltArchive a = test::build_archive(reads, opts);
    // Bit 1 selects names, bit 2 sequence and bit 4 quality, so masks 0 to 7 cover all eight
    // selections.
    for (uint32_t mask = 0; mask < 8; ++mask) {
        const StreamSelect sel{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
        test::MemoryInput in(a.bytes);
        CollectSink sink;
        DecodeOptions o;
        o.threads = 3;
        auto r = decode_archive_records(in, o, sel, sink);
        ASSERT_TRUE(r.ok()) << mask << ": " << r.error().to_string();
        ASSERT_EQ(sink.records.size(), reads.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            // A field that is not selected comes out as an empty string.
            EXPECT_EQ(sink.records[i].name, sel.names ? reads[i].name : "");
            EXPECT_EQ(sink.records[i].sequence, sel.sequence ? reads[i].sequence : "");
            EXPECT_EQ(sink.records[i].quality, sel.quality ? reads[i].quality : "");
        }
    }
}

TEST(RecordOutput, sink_error_stops_the_decode_as_io) {
    // 200 reads at 50 per block make four blocks, so the failure at record 120 falls inside the
    // third block.
    const BuiltArchive a = test::build_archive(test::illumina_reads(200), {.reads_per_block = 50});
    test::MemoryInput in(a.bytes);
    CollectSink sink;
    sink.fail_at = 120;
    auto r = decode_archive_records(in, DecodeOptions{}, StreamSelect::all(), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().to_string(), "record receiver dropped");
    // Exactly the 120 records before the refusal were delivered, and the sink's text passes up as
    // an Io error.
    EXPECT_EQ(sink.records.size(), 120u);
}

TEST(EmptyArchives, header_then_marker_or_nothing) {
    const BuiltArchive a = test::build_archive({}, {});
    // Zero threads asks for the pool size that pool_size_for(0) gives, which is all available
    // processors.
    Decoded d = run(a.bytes, 0);
    ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
    EXPECT_EQ(d.result->records, 0u);
    EXPECT_TRUE(d.text.empty());
    // The header alone.
    Bytes header(a.bytes.begin(), a.bytes.begin() + static_cast<ptrdiff_t>(a.header_len));
    Decoded h = run(header, 1);
    ASSERT_TRUE(h.result.ok());
    EXPECT_EQ(h.result->records, 0u);
}

TEST(EmptyArchives, zero_record_block) {
    // A block of zero records whose three streams decode to nothing.
    ArchiveOptions opts;
    // Writes the archive by hand so a block of zero records can be stored, which the builder is
    // not asked to produce here.
    test::ArchiveWriter w;
    test::BlockParts p = test::encode_block_parts({}, opts);
    w.add_block(test::block_payload(p), 0);
    Decoded d = run(w.finish(), 2);
    ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
    EXPECT_EQ(d.result->records, 0u);
}

TEST(Output, write_error_is_io_and_flush_happens_on_success) {
    const BuiltArchive a = test::build_archive(test::illumina_reads(200), {.reads_per_block = 50});
    {
        test::MemoryInput in(a.bytes);
        test::StringOutput out;
        auto r = decode_archive(in, DecodeOptions{}, out);
        ASSERT_TRUE(r.ok());
        // A successful decode flushes the output exactly once.
        EXPECT_EQ(out.flushes, 1);
    }
    test::MemoryInput in(a.bytes);
    test::StringOutput out;
    // With fail_after set, the output's write failure text, "disk full", passes up as an Io error.
    out.fail_after = 5000;
    auto r = decode_archive(in, DecodeOptions{}, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().to_string(), "disk full");
}

TEST(Output, data_after_the_marker_is_never_read) {
    BuiltArchive a = test::build_archive(test::illumina_reads(100), {.reads_per_block = 40});
    Bytes damaged = a.bytes;
    // Flips every byte from 12 bytes past the end of the blocks. This is the same offset past
    // which the truncation test below finds a clean end.
    for (size_t i = a.blocks_end + 12; i < damaged.size(); ++i) damaged[i] ^= 0xA5;
    Decoded d = run(damaged, 2);
    ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
    EXPECT_EQ(d.text, test::fastq_text(test::illumina_reads(100)));
}

// ---------------------------------------------------------------- encryption

class Encrypted : public ::testing::Test {
protected:
    // The archive is built once for the suite: 400 reads at 50 per block make 8 blocks. The raw
    // pointers are freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        reads_ = new std::vector<FastqRead>(test::illumina_reads(400));
        ArchiveOptions o;
        o.reads_per_block = 50;
        o.passphrase = "tr0ub4dor";
        archive_ = new BuiltArchive(test::build_archive(*reads_, o));
    }
    static void TearDownTestSuite() {
        delete reads_;
        delete archive_;
    }
    static std::vector<FastqRead>* reads_;
    static BuiltArchive* archive_;
};
std::vector<FastqRead>* Encrypted::reads_ = nullptr;
BuiltArchive* Encrypted::archive_ = nullptr;

TEST_F(Encrypted, right_passphrase_decodes) {
    for (uint64_t threads : {1u, 4u}) {
        Decoded d = run(archive_->bytes, threads, false, "tr0ub4dor");
        ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
        EXPECT_TRUE(d.text == test::fastq_text(*reads_));
        Decoded f = run(archive_->bytes, threads, true, "tr0ub4dor");
        ASSERT_TRUE(f.result.ok());
        EXPECT_TRUE(f.text == test::fasta_text(*reads_));
    }
}

TEST_F(Encrypted, missing_passphrase_fails_before_any_block) {
    // Block 0 is destroyed: the passphrase check must come first.
    Bytes damaged = archive_->bytes;
    // Overwrites the first byte of block 0's frame. The error is still the missing passphrase, and
    // no text is written.
    damaged[archive_->frame_offsets[0]] = 'X';
    Decoded d = run(damaged, 2);
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(d.result.error().kind(), ErrorKind::PassphraseRequired);
    EXPECT_EQ(d.result.error().to_string(), "archive is encrypted; a passphrase is required");
    EXPECT_TRUE(d.text.empty());
}

TEST_F(Encrypted, wrong_passphrase_writes_nothing) {
    // Near misses: a changed case, an empty string and a trailing space.
    for (const char* pw : {"Tr0ub4dor", "", "tr0ub4dor "}) {
        Decoded d = run(archive_->bytes, 4, false, std::string(pw));
        ASSERT_FALSE(d.result.ok());
        EXPECT_EQ(d.result.error().to_string(), "decryption failed: wrong passphrase, or the data is corrupted or tampered");
        EXPECT_TRUE(d.text.empty());
    }
}

TEST_F(Encrypted, swapped_frames_fail_to_decrypt) {
    const auto& off = archive_->frame_offsets;
    const auto& sz = archive_->frame_sizes;
    // Copies everything before frame 2, then appends frame 3 and frame 2 in that order, then the
    // rest from frame 4 on. Each frame's framing is intact; only their order changes.
    Bytes swapped(archive_->bytes.begin(), archive_->bytes.begin() + static_cast<ptrdiff_t>(off[2]));
    auto frame = [&](size_t k) {
        return Bytes(archive_->bytes.begin() + static_cast<ptrdiff_t>(off[k]),
                     archive_->bytes.begin() + static_cast<ptrdiff_t>(off[k] + sz[k]));
    };
    test::append(swapped, frame(3));
    test::append(swapped, frame(2));
    swapped.insert(swapped.end(), archive_->bytes.begin() + static_cast<ptrdiff_t>(off[4]), archive_->bytes.end());
    ASSERT_EQ(swapped.size(), archive_->bytes.size());
    // One block per batch: blocks 0 and 1 come out, then block 2's slot fails.
    Decoded d = run(swapped, 1, false, "tr0ub4dor");
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(d.result.error().kind(), ErrorKind::Crypto);
    // Blocks 0 and 1 decrypt and are written before the failure.
    EXPECT_EQ(d.text, first_blocks(*reads_, 50, 2));
}

TEST_F(Encrypted, passphrase_for_a_plain_archive_is_ignored) {
    // The same reads built without encryption. The passphrase given below has nothing to open.
    const BuiltArchive plain = test::build_archive(*reads_, {.reads_per_block = 50});
    Decoded d = run(plain.bytes, 2, false, "whatever");
    ASSERT_TRUE(d.result.ok());
    EXPECT_TRUE(d.text == test::fastq_text(*reads_));
}

TEST(EncryptedParams, refused_argon2_costs_are_key_derivation_errors) {
    ArchiveOptions o;
    o.passphrase = "pw";
    const BuiltArchive a = test::build_archive(test::illumina_reads(10), o);
    // m_cost lives in the encryption record: header(21) + type/len(3) + 33.
    Bytes damaged = a.bytes;
    // Offset 57 holds the first byte of m_cost, stored as a four-byte little-endian value.
    const size_t m = 21 + 3 + 33;
    damaged[m] = 1;  // 1 KiB: below Argon2's minimum
    // Clears the upper three bytes, so m_cost is exactly 1.
    damaged[m + 1] = damaged[m + 2] = damaged[m + 3] = 0;
    // Fix the header CRC.
    const uint32_t crc = test::crc_of(damaged.data(), a.header_len - 4);
    // The header CRC sits in the header's last four bytes, least significant first. It is
    // recomputed so the header is accepted and the bad cost is what gets refused.
    for (int i = 0; i < 4; ++i) damaged[a.header_len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Decoded d = run(damaged, 1, false, "pw");
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(d.result.error().kind(), ErrorKind::Crypto);
    EXPECT_EQ(d.result.error().to_string().rfind("key derivation failed: ", 0), 0u) << d.result.error().to_string();
}

// A header asking for 4 GiB of memory or 2^32 - 1 passes is refused, with any
// passphrase, before the key is derived (which would cost that memory or
// hours of CPU); the refusal names the parameter.
TEST(EncryptedParams, costs_beyond_the_bounds_are_refused_before_deriving) {
    ArchiveOptions o;
    o.passphrase = "pw";
    const BuiltArchive a = test::build_archive(test::illumina_reads(10), o);
    struct Case {
        uint32_t m_cost, t_cost;
        const char* parameter;
    };
    // 4 << 20 KiB is 4 GiB of memory. The second case has a small m_cost of 8 KiB but the most
    // passes, so only the product of the two is out of bounds.
    for (const Case c : {Case{4u << 20, 1, "m_cost of 4194304 KiB"}, Case{8, UINT32_MAX, "m_cost x t_cost"}}) {
        Bytes damaged = a.bytes;
        const size_t m = 21 + 3 + 33;  // m_cost, then t_cost, in the encryption record
        // m_cost and t_cost are adjacent four-byte little-endian fields, m_cost first.
        for (int i = 0; i < 4; ++i) {
            damaged[m + i] = static_cast<uint8_t>(c.m_cost >> (8 * i));
            damaged[m + 4 + i] = static_cast<uint8_t>(c.t_cost >> (8 * i));
        }
        const uint32_t crc = test::crc_of(damaged.data(), a.header_len - 4);
        for (int i = 0; i < 4; ++i) damaged[a.header_len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
        // The right and the wrong passphrase are refused identically, because the check comes
        // before any key is derived.
        for (const char* pw : {"pw", "wrong"}) {
            Decoded d = run(damaged, 1, false, pw);
            ASSERT_FALSE(d.result.ok());
            EXPECT_EQ(d.result.error().kind(), ErrorKind::Crypto);
            const std::string text = d.result.error().to_string();
            EXPECT_EQ(text.rfind(std::string("key derivation failed: Argon2 ") + c.parameter, 0), 0u) << text;
            EXPECT_TRUE(d.text.empty());
        }
    }
}

// ---------------------------------------------------------------- quality totals

// A mode-0 quality stream of one symbol that declares `count` reads of
// `length` each and codes nothing: decoding it yields all the declared bytes.
Bytes declared_only_quality(uint64_t count, uint64_t length) {
    Bytes q = {2, 0, 0, 1, 'I'};
    // Writes v seven bits at a time, low bits first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC 0x02.
    auto varint = [&](uint64_t v) {
        for (; v >= 0x80; v >>= 7) q.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        q.push_back(static_cast<uint8_t>(v));
    };
    varint(count);
    q.push_back(1);  // one length for every read
    varint(length);
    return q;
}

// A block's quality stream that declares more qualities than its reads have
// bases (a few header bytes may declare 2^34) fails the block with the error
// that decoding it would have ended in, on the decode and the record roads,
// but is refused from its header: nothing near the declared total is reserved.
TEST(QualityTotals, a_total_the_block_cannot_back_is_refused_before_decoding) {
    const std::vector<FastqRead> reads = test::illumina_reads(100);
    const std::string digest = "corrupted zelk data: block quality digest (crc mismatch)";
    const std::string disagreement = "malformed zelk block: block stream length disagreement";
    struct Case {
        const char* name;
        uint64_t count, length;
        const char* quality_alone;  // the error with only qualities selected; nullptr: not checked
    };
    // The three declared totals are 50 reads of 1 MiB (50 MiB), 2^16 reads of 1 KiB (64 MiB), and
    // 2^24 reads of length 0.
    const Case cases[] = {
        {"block's count, 1 MiB each", 50, uint64_t{1} << 20, nullptr},
        {"2^16 reads of 1 KiB", uint64_t{1} << 16, 1024, disagreement.c_str()},
        // A total below the bases, but the count alone reserves 64 MiB.
        {"2^24 reads of nothing", uint64_t{1} << 24, 0, disagreement.c_str()},
    };
    // No single allocation during a decode may reach 16 MiB, which is far below each declared
    // total.
    const size_t kBound = size_t{16} << 20;
    for (const Case& c : cases) {
        ArchiveOptions o;
        o.reads_per_block = 50;
        o.quality_mode = 0;
        // Only block 1 of the two 50-read blocks carries the forged stream.
        o.tamper_parts = [&](size_t block, test::BlockParts& p) {
            if (block == 1) p.quality = declared_only_quality(c.count, c.length);
        };
        const BuiltArchive a = test::build_archive(reads, o);

        test::reset_largest_allocation();
        Decoded d = run(a.bytes, 2);
        ASSERT_FALSE(d.result.ok()) << c.name;
        EXPECT_EQ(d.result.error().to_string(), digest) << c.name;
        // Block 0 is written before block 1 fails.
        EXPECT_EQ(d.text, first_blocks(reads, 50, 1)) << c.name;
        EXPECT_LT(test::largest_allocation(), kBound) << c.name;

        for (const StreamSelect sel :
             {StreamSelect::all(), StreamSelect{false, true, true}, StreamSelect{false, false, true}}) {
            // A selection without the sequence has no bases to compare the declared total with.
            const bool alone = !sel.sequence;
            if (alone && !c.quality_alone) continue;  // nothing to compare with: decoded as declared
            test::MemoryInput in(a.bytes);
            CollectSink sink;
            DecodeOptions opts;
            opts.threads = 2;
            test::reset_largest_allocation();
            auto r = decode_archive_records(in, opts, sel, sink);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().to_string(), alone ? c.quality_alone : digest) << c.name;
            EXPECT_LT(test::largest_allocation(), kBound) << c.name;
        }
    }
}

// A quality stream that declares less than the block holds costs no more than
// the block backs: it is decoded, and the block fails where the format finds
// the shortfall, on every road that decodes the qualities. Block 1 of 3 holds
// the stream; the roads that fail deliver block 0 first.
TEST(QualityTotals, a_stream_declaring_less_than_the_block_is_decoded) {
    const std::vector<FastqRead> reads = test::illumina_reads(150);
    const std::span<const FastqRead> block1 = std::span<const FastqRead>(reads).subspan(50, 50);
    const std::string short_quality = "malformed zelk block: quality shorter than declared read lengths";
    const std::string quality_digest = "corrupted zelk data: block quality digest (crc mismatch)";
    const std::string outside = "malformed fqzcomp stream: decoded symbol outside alphabet";
    const std::string ok = "<ok>";

    // Block 1's real qualities with the last byte dropped, stored with the
    // quality digest of what they decode to (hashed with the read lengths).
    auto one_short = [&](test::BlockParts& p) {
        // Splits block 1's reads into their lengths and quality bytes. The real lengths are kept
        // aside for the digest.
        test::QualityColumns c = test::quality_columns({block1.begin(), block1.end()});
        const std::vector<uint32_t> read_lengths = c.lengths;
        c.lengths.back() -= 1;
        c.qualities.pop_back();
        p.quality = test::encode_quality_stream(c.lengths, c.qualities, {}, 0);
        p.quality_digest = test::quality_digest_of(read_lengths, c.qualities);
    };
    // 10 reads of 5 (the block has 50) whose first symbol falls outside the
    // three-symbol alphabet: the 4-slot table's last slot.
    auto fewer_reads_undecodable = [](test::BlockParts& p) {
        // Opaque bytes forming a quality stream that declares 10 reads of 5.
        p.quality = {2, 0, 0, 3, 'A', 'B', 'C', 10, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF};
    };
    struct Case {
        const char* name;
        std::function<void(test::BlockParts&)> tamper;
        const std::string& with_bases;      // every road that decodes the sequence too
        const std::string& quality_alone;  // the qualities cut by their own lengths
    };
    const Case cases[] = {
        {"one quality short", one_short, short_quality, quality_digest},
        {"fewer reads, undecodable", fewer_reads_undecodable, outside, outside},
    };
    // Maps success to "<ok>", so successes and errors can be compared as one string.
    auto text = [&](const auto& r) { return r.ok() ? ok : r.error().to_string(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveOptions o;
        o.reads_per_block = 50;
        o.quality_mode = 0;
        o.tamper_parts = [&](size_t block, test::BlockParts& p) {
            if (block == 1) c.tamper(p);
        };
        const BuiltArchive a = test::build_archive(reads, o);

        Decoded fastq = run(a.bytes, 2);
        EXPECT_EQ(text(fastq.result), c.with_bases);
        EXPECT_EQ(fastq.text, first_blocks(reads, 50, 1));
        Decoded fasta = run(a.bytes, 2, true);
        // FASTA output does not decode qualities, so the damaged stream in block 1 does not stop
        // it.
        EXPECT_EQ(text(fasta.result), ok);

        struct Road {
            StreamSelect select;
            const std::string& error;
        };
        // Selections with the sequence expect the with-bases error. Quality without the sequence
        // expects the quality-alone error. Leaving quality out always succeeds.
        const Road roads[] = {{StreamSelect::all(), c.with_bases},
                              {StreamSelect{false, true, true}, c.with_bases},
                              {StreamSelect{true, false, true}, c.quality_alone},
                              {StreamSelect{false, false, true}, c.quality_alone},
                              {StreamSelect{true, true, false}, ok}};
        for (const Road& road : roads) {
            // The same bit layout as the selection test above: names 1, sequence 2, quality 4.
            const uint32_t mask = road.select.names | road.select.sequence << 1 | road.select.quality << 2;
            test::MemoryInput in(a.bytes);
            CollectSink sink;
            DecodeOptions opts;
            opts.threads = 2;
            EXPECT_EQ(text(decode_archive_records(in, opts, road.select, sink)), road.error) << "records " << mask;
            // A failing selection delivers block 0's 50 records, and one that succeeds delivers
            // all 150.
            EXPECT_EQ(sink.records.size(), road.error == ok ? reads.size() : 50u) << "records " << mask;

            // The same selection read through a record thread: two threads, no passphrase.
            auto spawned = spawn_record_thread(std::make_unique<test::MemoryInput>(a.bytes), 2, road.select,
                                               std::nullopt);
            ASSERT_TRUE(spawned.ok());
            RecordStream stream = std::move(spawned).value();
            size_t received = 0;
            ArchiveResult<std::optional<FastqRecord>> next = receive_record(stream);
            // Counts records until an error or the empty optional that ends the stream.
            for (; next.ok() && *next; next = receive_record(stream)) ++received;
            EXPECT_EQ(next.ok() ? ok : next.error().to_string(), road.error) << "reader " << mask;
            EXPECT_EQ(received, road.error == ok ? reads.size() : 50u) << "reader " << mask;
        }

        // Reading block 1 alone fails the way the full decode does, and block 2 next to it reads
        // cleanly.
        EXPECT_EQ(text(read_block(ArchiveSource::from_bytes(a.bytes), 1)), c.with_bases);
        EXPECT_EQ(text(read_block(ArchiveSource::from_bytes(a.bytes), 2)), ok);
    }
}

// ---------------------------------------------------------------- global reference

TEST(GlobalReference, read_checked_and_skipped_when_not_needed) {
    const std::vector<FastqRead> reads = test::illumina_reads(150);
    ArchiveOptions o;
    o.reads_per_block = 60;
    // Three reference slices, one of them empty.
    o.global_reference = std::vector<std::string>{"ACGTACGTTTGA", "", "NNNACG"};
    const BuiltArchive a = test::build_archive(reads, o);
    Decoded d = run(a.bytes, 2);
    ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
    EXPECT_TRUE(d.text == test::fastq_text(reads));

    // Damage one byte inside the slice payload: the CRC names the slice.
    Bytes damaged = a.bytes;
    damaged[a.header_len + 8 + 2] ^= 0x10;
    Decoded bad = run(damaged, 2);
    ASSERT_FALSE(bad.result.ok());
    EXPECT_EQ(bad.result.error().to_string(), "corrupted zelk data: plain-layout global reference (crc mismatch)");
    // No text is written, so the reference is checked before any block's output.
    EXPECT_TRUE(bad.text.empty());

    // Names only: the slice is skipped without its CRC being looked at.
    test::MemoryInput in(damaged);
    CollectSink sink;
    // Selecting names only succeeds over the damaged slice, and every name still comes out.
    auto r = decode_archive_records(in, DecodeOptions{}, StreamSelect{true, false, false}, sink);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(sink.records.size(), reads.size());
    EXPECT_EQ(sink.records.back().name, reads.back().name);
}

TEST(GlobalReference, encrypted_under_its_own_counter_only) {
    const std::vector<FastqRead> reads = test::illumina_reads(80);
    ArchiveOptions o;
    o.reads_per_block = 40;
    o.passphrase = "pw";
    o.global_reference = std::vector<std::string>{"ACGTTGCA"};
    Decoded good = run(test::build_archive(reads, o).bytes, 2, false, "pw");
    ASSERT_TRUE(good.result.ok()) << good.result.error().to_string();
    EXPECT_TRUE(good.text == test::fastq_text(reads));
    // Wrong passphrase: the reference is the first protected object.
    Decoded wrong = run(test::build_archive(reads, o).bytes, 2, false, "pW");
    ASSERT_FALSE(wrong.result.ok());
    EXPECT_EQ(wrong.result.error().kind(), ErrorKind::Crypto);
    // Encrypting the reference under counter 0 makes it fail to decrypt even with the right
    // passphrase.
    o.reference_counter = 0;  // a block's counter
    Decoded moved = run(test::build_archive(reads, o).bytes, 2, false, "pw");
    ASSERT_FALSE(moved.result.ok());
    EXPECT_EQ(moved.result.error().to_string(),
              "decryption failed: wrong passphrase, or the data is corrupted or tampered");
    // The reference fails before any block is written.
    EXPECT_TRUE(moved.text.empty());
}

// ---------------------------------------------------------------- damage

constexpr size_t kPer = 30;  // reads per block in the damage tests

class Damage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 240 reads at kPer = 30 per block make 8 blocks.
        reads_ = new std::vector<FastqRead>(test::illumina_reads(240));  // 8 blocks
        archive_ = new BuiltArchive(test::build_archive(*reads_, {.reads_per_block = kPer}));
    }
    static void TearDownTestSuite() {
        delete reads_;
        delete archive_;
    }
    // Blocks written before a frame error at block k with batches of b.
    static size_t batches_before(size_t k, size_t b) { return k / b * b; }
    static std::vector<FastqRead>* reads_;
    static BuiltArchive* archive_;
};
std::vector<FastqRead>* Damage::reads_ = nullptr;
BuiltArchive* Damage::archive_ = nullptr;

TEST_F(Damage, frame_errors_drop_the_batch_in_progress) {
    // The pool size for four threads, used here as the number of blocks per batch.
    const uint32_t b = pool_size_for(4);
    struct Case {
        const char* what;
        size_t offset_in_frame;
        uint8_t value;
        std::string message;
    };
    const size_t k = 6;
    const std::vector<Case> cases = {
        {"magic", 0, 'X', "corrupted zelk data: block 6 (bad sync marker) (crc mismatch)"},
        {"length", 11, 0x7F, "malformed zelk block: block payload length exceeds the maximum"},
        {"crc", 12, 0x00, "corrupted zelk data: block 6 (crc mismatch)"},
        {"payload", 40, 0x00, "corrupted zelk data: block 6 (crc mismatch)"},
    };
    for (const Case& c : cases) {
        Bytes damaged = archive_->bytes;
        uint8_t& byte = damaged[archive_->frame_offsets[k] + c.offset_in_frame];
        // Makes sure the byte really changes: if it already holds the target value, it takes the
        // value XOR 1 instead.
        byte = byte == c.value ? static_cast<uint8_t>(c.value ^ 1) : c.value;
        Decoded d = run(damaged, 4);
        ASSERT_FALSE(d.result.ok()) << c.what;
        EXPECT_EQ(d.result.error().to_string(), c.message) << c.what;
        // A frame error discards the whole batch holding block 6, so only the batches before it
        // are written.
        EXPECT_EQ(d.text, first_blocks(*reads_, kPer, batches_before(k, b))) << c.what;
    }
}

TEST_F(Damage, block_errors_keep_earlier_blocks_of_the_batch) {
    struct Case {
        const char* what;
        std::function<void(test::BlockParts&)> edit;
        std::string message;
    };
    // When the names and quality digests are both wrong, the names digest is reported.
    const std::vector<Case> cases = {
        {"names digest", [](test::BlockParts& p) { p.names_digest ^= 1; },
         "corrupted zelk data: block names digest (crc mismatch)"},
        {"sequence digest", [](test::BlockParts& p) { p.sequence_digest ^= 1; },
         "corrupted zelk data: block sequence digest (crc mismatch)"},
        {"quality digest", [](test::BlockParts& p) { p.quality_digest ^= 1; },
         "corrupted zelk data: block quality digest (crc mismatch)"},
        {"names and quality digests", [](test::BlockParts& p) { p.names_digest ^= 1; p.quality_digest ^= 1; },
         "corrupted zelk data: block names digest (crc mismatch)"},
        {"record count", [](test::BlockParts& p) { p.record_count += 1; },
         "malformed zelk block: block stream length disagreement"},
        {"names stream version", [](test::BlockParts& p) { p.names[0] = 9; },
         "malformed name stream: unsupported version"},
    };
    for (const Case& c : cases) {
        ArchiveOptions o;
        o.reads_per_block = kPer;
        o.tamper_parts = [&](size_t block, test::BlockParts& p) {
            if (block == 6) c.edit(p);
        };
        const BuiltArchive a = test::build_archive(*reads_, o);
        Decoded d = run(a.bytes, 4);
        ASSERT_FALSE(d.result.ok()) << c.what;
        if (!c.message.empty()) EXPECT_EQ(d.result.error().to_string(), c.message) << c.what;
        // Unlike frame errors, these keep blocks 0 to 5 even when they share a batch with block 6.
        EXPECT_EQ(d.text, first_blocks(*reads_, kPer, 6)) << c.what;
    }
    // A byte after the quality stream (frame CRC still right).
    ArchiveOptions o;
    o.reads_per_block = kPer;
    // Appends one byte after the three streams of block 6's stored payload.
    o.tamper_stored = [](size_t block, Bytes& stored) {
        if (block == 6) stored.push_back(0);
    };
    Decoded d = run(test::build_archive(*reads_, o).bytes, 4);
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(d.result.error().to_string(),
              "malformed zelk block: block payload has trailing bytes after the three streams");
    EXPECT_EQ(d.text, first_blocks(*reads_, kPer, 6));
}

TEST_F(Damage, fasta_skips_a_damaged_quality_stream) {
    ArchiveOptions o;
    o.reads_per_block = kPer;
    o.quality_mode = 1;
    o.tamper_parts = [](size_t block, test::BlockParts& p) {
        if (block == 3) {
            p.quality_digest ^= 0xFF;
            // Changes every seventh byte from index 3, along with the quality digest.
            for (size_t i = 3; i < p.quality.size(); i += 7) p.quality[i] ^= 0x5A;
        }
    };
    const BuiltArchive a = test::build_archive(*reads_, o);
    Decoded f = run(a.bytes, 4, true);
    ASSERT_TRUE(f.result.ok()) << f.result.error().to_string();
    EXPECT_TRUE(f.text == test::fasta_text(*reads_));
    Decoded q = run(a.bytes, 4, false);
    EXPECT_FALSE(q.result.ok());
    // FASTQ output needs the qualities, so it fails at block 3 after writing blocks 0 to 2.
    EXPECT_EQ(q.text, first_blocks(*reads_, kPer, 3));
}

TEST_F(Damage, truncation_at_every_structure) {
    const Bytes& full = archive_->bytes;
    const auto& off = archive_->frame_offsets;
    const size_t nblocks = off.size();
    for (uint64_t threads : {1u, 4u}) {
        const size_t b = pool_size_for(threads);
        std::vector<size_t> cuts;
        // Cuts every byte through 21, then every third byte up to the header's end.
        for (size_t c = 0; c <= archive_->header_len; c += (c < 22 ? 1 : 3)) cuts.push_back(c);
        for (size_t k = 0; k < nblocks; ++k) {
            // Cuts at a few offsets inside each frame and at its last byte.
            for (size_t d : {0, 3, 4, 11, 12, 16, 100}) cuts.push_back(off[k] + d);
            cuts.push_back(off[k] + archive_->frame_sizes[k] - 1);
        }
        // Cuts at each of the 13 positions from the end of the blocks to 12 bytes past it.
        for (size_t d = 0; d <= 12; ++d) cuts.push_back(archive_->blocks_end + d);
        cuts.push_back(full.size() - 1);
        for (size_t c : cuts) {
            // Clamps cuts that lie past the end of the archive.
            Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(std::min(c, full.size())));
            Decoded d = run(cut, threads);
            std::string where = "cut at " + std::to_string(c) + ", threads " + std::to_string(threads);
            // Fewer than 21 bytes is a truncated header. From 21 bytes up to the header's length
            // the error is an Io error instead.
            if (c < 21) {
                ASSERT_FALSE(d.result.ok()) << where;
                EXPECT_EQ(d.result.error().kind(), ErrorKind::Truncated) << where;
                continue;
            }
            if (c < archive_->header_len) {
                ASSERT_FALSE(d.result.ok()) << where;
                EXPECT_EQ(d.result.error().kind(), ErrorKind::Io) << where;
                continue;
            }
            // Index of the frame holding the cut (nblocks: the marker).
            size_t k = 0;
            while (k < nblocks && c >= off[k] + archive_->frame_sizes[k]) ++k;
            const uint64_t start = k < nblocks ? off[k] : archive_->blocks_end;
            const uint64_t into = c - start;
            // A cut in the first four bytes of a frame, or 12 or more bytes past the blocks, ends
            // the archive cleanly after blocks [0, k). Any other cut is Truncated and drops its
            // batch. For example, with b 4, a cut at off[3] + 2 gives three blocks, and one at
            // off[3] + 11 gives none.
            if (c >= archive_->blocks_end + 12 || into < 4) {
                // The blocks end quietly: everything before the cut frame.
                ASSERT_TRUE(d.result.ok()) << where << ": " << d.result.error().to_string();
                EXPECT_EQ(d.text, first_blocks(*reads_, kPer, k)) << where;
            } else {
                ASSERT_FALSE(d.result.ok()) << where;
                EXPECT_EQ(d.result.error().kind(), ErrorKind::Truncated) << where;
                EXPECT_EQ(d.text, first_blocks(*reads_, kPer, batches_before(k, b))) << where;
            }
        }
    }
}

TEST_F(Damage, seeded_fuzz_never_crashes_and_output_stays_a_block_prefix) {
    const Bytes& full = archive_->bytes;
    std::vector<std::string> prefixes;
    // One expected text for each whole-block prefix, from no blocks to all 8.
    for (size_t k = 0; k <= archive_->frame_offsets.size(); ++k) prefixes.push_back(first_blocks(*reads_, kPer, k));
    // A fixed seed keeps the 150 damaged archives the same on every run.
    std::mt19937_64 rng(20261212);
    for (int iter = 0; iter < 150; ++iter) {
        Bytes m = full;
        // Mode 0 truncates, mode 1 flips bytes, and mode 2 flips bytes and then drops up to 63
        // bytes from the end.
        const int mode = iter % 3;
        if (mode == 0) {
            m.resize(rng() % full.size());
        }
        if (mode >= 1) {
            const int flips = 1 + static_cast<int>(rng() % 4);
            // XOR with a value from 1 to 255 always changes the byte it hits.
            for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        if (mode == 2) m.resize(m.size() - rng() % 64);
        // Thread counts from 1 to 8. Iterations with bit 2 set decode to FASTA.
        Decoded d = run(m, 1 + rng() % 8, (iter & 4) != 0);
        if ((iter & 4) != 0) continue;  // FASTA text is checked by the round trips
        bool is_prefix = false;
        // Whatever the damage, the text written must be the text of some number of whole blocks.
        for (const std::string& p : prefixes) is_prefix = is_prefix || d.text == p;
        EXPECT_TRUE(is_prefix) << "iteration " << iter;
    }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(Layout, header_errors_pass_through) {
    Bytes zeros(32, 0);
    // 32 zero bytes fail on the magic, while 10 bytes are too few to reach it and are reported as
    // truncated.
    EXPECT_EQ(run(zeros, 1).result.error().to_string(), "not an zelk container (bad magic)");
    Bytes ten(10, 0);
    EXPECT_EQ(run(ten, 1).result.error().to_string(), "truncated zelk stream");
}

TEST(PoolSize, requests_are_capped_by_available_processors) {
    const uint32_t avail = available_processors();
    ASSERT_GE(avail, 1u);
    // Zero asks for every available processor, and any larger request is capped at that count.
    EXPECT_EQ(pool_size_for(0), avail);
    EXPECT_EQ(pool_size_for(1), 1u);
    EXPECT_EQ(pool_size_for(64), std::min<uint32_t>(64, avail));
    EXPECT_EQ(pool_size_for(UINT64_MAX), avail);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// The committed sample (zelk_testwriter --block-reads 500 on
// illumina_2k.fq.gz) must keep decoding to the normalised input.
TEST(CommittedSample, decodes_to_the_illumina_subset) {
    FILE* f = std::fopen(test::data_path("sample.zlk").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes archive;
    // Reads the whole file in 64 KiB chunks.
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) archive.insert(archive.end(), buf, buf + n);
    std::fclose(f);
    Decoded d = run(archive, 0);
    ASSERT_TRUE(d.result.ok()) << d.result.error().to_string();
    EXPECT_EQ(d.result->records, 2000u);
    // The archive must decode to exactly the full Illumina read set of 2000 records.
    EXPECT_TRUE(d.text == test::fastq_text(test::illumina_reads()));
}

}  // namespace
}  // namespace zelk
