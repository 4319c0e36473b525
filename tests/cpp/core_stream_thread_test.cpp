// The decode thread behind a record stream, on real reads: every stream
// selection, failures surfacing after the records decoded before them, early
// teardown, and a decode that dies with an exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/stream/record_stream.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/reorder_writer.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BuiltArchive;
using test::Bytes;
using test::FastqRead;

// An input over a copy of `data` that counts what was read, can fail with an
// Io error at `fail_at`, or throw a non-standard exception there.
class CountingInput final : public InputStream {
public:
    // consumed may be null. When set, the reader thread publishes its position there for the test
    // thread to read.
    CountingInput(Bytes data, std::atomic<size_t>* consumed) : data_(std::move(data)), consumed_(consumed) {}
    // Byte offset at which reads begin to fail; SIZE_MAX means never.
    size_t fail_at = SIZE_MAX;
    bool throw_instead = false;

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        if (pos_ >= fail_at) {
            if (throw_instead) throw 42;  // escapes every handler of the driver
            return make_err(ArchiveError(IoError::other("source went away")));
        }
        // n is clamped so no read crosses fail_at. At pos 100, fail_at 120 and cap 8192, n is 20
        // and the next call fails.
        size_t n = std::min({cap, data_.size() - pos_, fail_at - pos_});
        if (n) std::memcpy(dst, data_.data() + pos_, n);
        pos_ += n;
        // Holds the total bytes consumed so far, which the teardown test compares against a bound.
        if (consumed_) consumed_->store(pos_);
        return n;
    }

private:
    Bytes data_;
    size_t pos_ = 0;
    std::atomic<size_t>* consumed_;
};

struct Drained {
    std::vector<FastqRecord> records;
    std::optional<ArchiveError> error;
    // True only if one more receive after the end gives ok-and-empty and the stream has dropped
    // both its receiver and its thread.
    bool ended_for_good = false;
};

// Iterates a stream to its end the way the Python iterator does.
Drained drain(RecordStream s) {
    Drained d;
    for (;;) {
        auto r = receive_record(s);
        // An error stops iteration; an ok but empty result is the natural end.
        if (!r.ok()) {
            d.error = r.error();
            break;
        }
        if (!*r) break;
        d.records.push_back(std::move(**r));
    }
    // A receive after the end or error must keep reporting the end, never a new error.
    auto again = receive_record(s);
    d.ended_for_good = again.ok() && !*again && !s.receiver && !s.thread;
    return d;
}

RecordStream spawn(const Bytes& archive, StreamSelect sel, uint64_t threads = 2,
                   std::optional<std::string> pass = std::nullopt, std::atomic<size_t>* consumed = nullptr,
                   size_t fail_at = SIZE_MAX, bool throw_instead = false) {
    auto in = std::make_unique<CountingInput>(archive, consumed);
    in->fail_at = fail_at;
    in->throw_instead = throw_instead;
    auto s = spawn_record_thread(std::move(in), threads, sel, std::move(pass));
    // A failed spawn is recorded as a test failure before value() is taken.
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

const std::vector<FastqRead>& reads() {
    // Built once and shared by every test that uses it.
    static const std::vector<FastqRead> r = test::illumina_reads(600);
    return r;
}

void expect_records(const std::vector<FastqRecord>& got, std::span<const FastqRead> want, StreamSelect sel) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].name, sel.names ? want[i].name : "") << i;
        ASSERT_EQ(got[i].sequence, sel.sequence ? want[i].sequence : "") << i;
        ASSERT_EQ(got[i].quality, sel.quality ? want[i].quality : "") << i;
    }
}

class EverySelection : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EverySelection, records_match_the_reads_with_unselected_fields_empty) {
    const uint32_t mask = GetParam();
    // Bits 0, 1 and 2 fill StreamSelect's three fields in order. The range 0..7 covers every
    // combination, including selecting nothing.
    const StreamSelect sel{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
    // Static, so all eight parameters decode the same archive, which is built once.
    static const BuiltArchive a = [] {
        ArchiveOptions opts;
        opts.reads_per_block = 90;
        opts.quality_mode = 3;  // quality coded against the bases
        return test::build_archive(reads(), opts);
    }();
    Drained d = drain(spawn(a.bytes, sel));
    ASSERT_FALSE(d.error) << d.error->to_string();
    expect_records(d.records, reads(), sel);
    EXPECT_TRUE(d.ended_for_good);
}

INSTANTIATE_TEST_SUITE_P(Masks, EverySelection, ::testing::Range(0u, 8u));

TEST(RecordThread, encrypted_archive_with_global_reference_streams_every_selection) {
    ArchiveOptions opts;
    opts.reads_per_block = 128;
    opts.passphrase = "pw";
    opts.global_reference = std::vector<std::string>{"ACGTACGTTTGACCA", "GGGCCCAAATTT"};
    const BuiltArchive a = test::build_archive(reads(), opts);
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{true, false, false}, StreamSelect{false, true, true}}) {
        Drained d = drain(spawn(a.bytes, sel, 3, std::string("pw")));
        ASSERT_FALSE(d.error) << d.error->to_string();
        expect_records(d.records, reads(), sel);
    }
    // Without the passphrase the very first result is the error, and the stream still ends for
    // good.
    Drained none = drain(spawn(a.bytes, StreamSelect::all()));
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->kind(), ErrorKind::PassphraseRequired);
    EXPECT_TRUE(none.records.empty());
    EXPECT_TRUE(none.ended_for_good);
}

TEST(RecordThread, archive_without_records_ends_cleanly) {
    const BuiltArchive a = test::build_archive(std::span<const FastqRead>(), {});
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{false, true, false}}) {
        Drained d = drain(spawn(a.bytes, sel));
        EXPECT_FALSE(d.error);
        EXPECT_TRUE(d.records.empty());
        EXPECT_TRUE(d.ended_for_good);
    }
}

TEST(RecordThread, bad_magic_is_the_first_and_only_result) {
    // 64 'x' bytes, which is not a valid archive header.
    Bytes junk(64, 'x');
    Drained d = drain(spawn(junk, StreamSelect::all()));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), ErrorKind::BadMagic);
    EXPECT_TRUE(d.records.empty());
    EXPECT_TRUE(d.ended_for_good);
}

// A block whose decode fails: every earlier block's records, then the error.
TEST(RecordThread, failing_block_follows_the_records_before_it) {
    constexpr size_t kPer = 50;
    constexpr size_t kBad = 5;
    ArchiveOptions opts;
    opts.reads_per_block = kPer;
    opts.tamper_parts = [](size_t block, test::BlockParts& p) {
        // Flipping the lowest bit of block 5's stored sequence digest makes its check fail.
        if (block == kBad) p.sequence_digest ^= 1;
    };
    const BuiltArchive a = test::build_archive(reads(), opts);
    // The expected count, 5*50 = 250 records, is the same for 1 and 4 threads, so parallel
    // decoding must not let records after block 5 through.
    for (uint64_t threads : {1u, 4u}) {
        for (StreamSelect sel : {StreamSelect::all(), StreamSelect{true, true, false}}) {
            Drained d = drain(spawn(a.bytes, sel, threads));
            ASSERT_TRUE(d.error) << threads;
            EXPECT_EQ(d.error->kind(), ErrorKind::CrcMismatch) << d.error->to_string();
            expect_records(d.records, std::span(reads()).first(kBad * kPer), sel);
            EXPECT_TRUE(d.ended_for_good);
        }
    }
}

TEST(RecordThread, source_failure_mid_archive_surfaces_after_earlier_records) {
    ArchiveOptions opts;
    opts.reads_per_block = 60;
    const BuiltArchive a = test::build_archive(reads(), opts);
    // Fail at the start of block 4's frame: blocks 0..3 (one thread, batches
    // of one) are all out before it.
    const size_t at = a.frame_offsets[4];
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{false, false, true}}) {
        Drained d = drain(spawn(a.bytes, sel, 1, std::nullopt, nullptr, at));
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind(), ErrorKind::Io);
        EXPECT_EQ(d.error->to_string(), "source went away");
        // Four blocks of 60 reads, which is 240 records, arrive before the Io error.
        expect_records(d.records, std::span(reads()).first(4 * 60), sel);
    }
}

TEST(RecordThread, exception_in_the_decode_is_reported_as_a_panic) {
    ArchiveOptions opts;
    opts.reads_per_block = 100;
    const BuiltArchive a = test::build_archive(reads(), opts);
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{true, false, false}}) {
        // The throw happens when reading reaches frame 2. With 100 reads per block, blocks 0 and 1
        // (200 records) come out before the panic error.
        Drained d = drain(spawn(a.bytes, sel, 1, std::nullopt, nullptr, a.frame_offsets[2], true));
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind(), ErrorKind::Malformed);
        EXPECT_EQ(d.error->to_string(), "malformed zelk block: record decode thread panicked");
        EXPECT_EQ(d.records.size(), 200u);
        EXPECT_TRUE(d.ended_for_good);
    }
}

// Dropping the consumer after one record stops the thread at its next send:
// it never reads much beyond the channel's worth of records.
TEST(RecordThread, early_teardown_stops_the_decode_without_reading_the_rest) {
    std::vector<FastqRead> many;
    // 4 × 600 = 2400 reads, at 20 per block, give 120 frames.
    for (int k = 0; k < 4; ++k) many.insert(many.end(), reads().begin(), reads().end());  // 2400 reads
    ArchiveOptions opts;
    opts.reads_per_block = 20;
    const BuiltArchive a = test::build_archive(many, opts);
    for (StreamSelect sel : {StreamSelect::all(), StreamSelect{true, true, false}}) {
        std::atomic<size_t> consumed{0};
        {
            RecordStream s = spawn(a.bytes, sel, 1, std::nullopt, &consumed);
            auto first = receive_record(s);
            ASSERT_TRUE(first.ok() && *first);
            EXPECT_EQ((*first)->sequence, many[0].sequence);
            shutdown_reader(s);  // returns only once the thread has ended
            EXPECT_FALSE(s.receiver);
            EXPECT_FALSE(s.thread);
            auto after = receive_record(s);
            EXPECT_TRUE(after.ok() && !*after) << "a torn-down stream ends at once";
        }
        // 1 taken + 1024 queued + one block in hand, plus the 8 KiB input buffer.
        const size_t bound = a.frame_offsets[(1 + RECORD_CHANNEL_CAPACITY) / 20 + 3] + 8192;
        EXPECT_LT(consumed.load(), bound);
        // Also checks that the thread stopped before reading the whole archive.
        EXPECT_LT(consumed.load(), a.bytes.size());
    }
}

TEST(RecordThread, destroying_an_unread_stream_joins_its_thread) {
    ArchiveOptions opts;
    opts.reads_per_block = 40;
    const BuiltArchive a = test::build_archive(reads(), opts);
    for (int i = 0; i < 20; ++i) {
        // Each stream is destroyed unread at the end of the iteration; the test finishes only if
        // every destruction returns.
        RecordStream s = spawn(a.bytes, i % 2 ? StreamSelect::all() : StreamSelect{false, true, false}, 2);
    }
}

// The reorder layout: all three streams run the full road and report a wrong
// output digest after every record; a subset compares no digest.
TEST(RecordThread, reorder_output_digest_is_checked_only_with_all_streams) {
    std::vector<FastqRead> rs = test::illumina_reads(160);
    std::string genome;
    // The first 20 reads are joined into a genome. The reads from index 80 on are replaced by
    // reads sampled from it, with uniform 'F' quality.
    for (size_t i = 0; i < 20; ++i) genome += rs[i].sequence;
    const auto sampled = test::sampled_reads(genome, 80, 5);
    for (size_t i = 0; i < sampled.size(); ++i) {
        rs[80 + i].sequence = sampled[i];
        rs[80 + i].quality.assign(sampled[i].size(), 'F');
    }
    test::ReorderArchiveSpec spec;
    spec.flips = std::vector<bool>(rs.size(), false);
    // Reads 0, 7, 14 and so on are stored flipped.
    for (size_t i = 0; i < rs.size(); i += 7) spec.flips[i] = true;
    // The decoded output is not expected to match this fixed digest, so a full decode must report
    // the mismatch.
    spec.stored_digest = 0x0123456789ABCDEFull;
    const test::BuiltReorderArchive built = test::build_reorder_archive(rs, spec);

    Drained all = drain(spawn(built.bytes, StreamSelect::all()));
    ASSERT_TRUE(all.error);
    EXPECT_EQ(all.error->to_string(), "corrupted zelk data: reorder output digest (crc mismatch)");
    expect_records(all.records, built.expected, StreamSelect::all());
    EXPECT_TRUE(all.ended_for_good);

    // Without names the output digest is not compared, so the same archive decodes without error.
    const StreamSelect sub{false, true, true};
    Drained some = drain(spawn(built.bytes, sub));
    EXPECT_FALSE(some.error) << some.error->to_string();
    expect_records(some.records, built.expected, sub);
}

TEST(RecordThread, natural_end_and_join_are_idempotent) {
    const BuiltArchive a = test::build_archive(std::span(reads()).first(10), {});
    RecordStream s = spawn(a.bytes, StreamSelect::all());
    // drain takes the stream by value, so s is empty after this move.
    Drained d = drain(std::move(s));
    EXPECT_EQ(d.records.size(), 10u);
    RecordStream empty;
    // A default-constructed stream has no thread; joining it succeeds and shutting it down must
    // not fail.
    EXPECT_TRUE(join_record_thread(empty).ok());
    shutdown_reader(empty);
}

}  // namespace
}  // namespace zelk
