// Random access through the footer index: columns of real reads over chosen
// row groups, the refusals of the opener, the CRC check of fetched streams
// (including the sequence fetched for a quality stream coded against it),
// whole-block reads with damaged frames, and a truncate/flip fuzz loop.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/access/random_access.h"
#include "core/container/footer.h"
#include "fqzcomp/quality.h"
#include "support/archive_builder.h"
#include "support/archive_writer.h"
#include "support/fastq.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BuiltArchive;
using test::Bytes;
using test::FastqRead;

ArchiveSource src(const Bytes& b) { return ArchiveSource::from_bytes(b); }

// Built once on first call and shared by every test, so the 1000 generated reads are identical
// across suites and the archives built from them agree with each other.
const std::vector<FastqRead>& illumina() {
    static const std::vector<FastqRead> reads = test::illumina_reads(1000);
    return reads;
}

const std::vector<FastqRead>& illumina_small() {
    // The first 400 of the shared reads, for cases that want a smaller archive. With 130 reads per
    // block this gives four groups of 130, 130, 130 and 10.
    static const std::vector<FastqRead> reads(illumina().begin(), illumina().begin() + 400);
    return reads;
}

// Nanopore names carry more tokens than a names stream's 64 op columns hold
// per block; the long reads are what matter here, so keep the read id only.
const std::vector<FastqRead>& nanopore() {
    static const std::vector<FastqRead> reads = [] {
        std::vector<FastqRead> r = test::nanopore_reads(45);
        // find returns npos when a name has no space, and substr then keeps the whole name.
        for (FastqRead& x : r) x.name = x.name.substr(0, x.name.find(' '));
        return r;
    }();
    return reads;
}

// Picks the one string a column of kind k holds for a read.
std::string field(const FastqRead& r, StreamKind k) {
    switch (k) {
        case StreamKind::Names:
            return r.name;
        case StreamKind::Sequence:
            return r.sequence;
        case StreamKind::Quality:
            return r.quality;
    }
    // Returned only for a value outside the three listed kinds.
    return {};
}

// The column a list of groups should give, from the reads and the block size.
std::vector<std::string> expected_column(const std::vector<FastqRead>& reads, size_t per, StreamKind k,
                                         const std::vector<uint64_t>& groups) {
    std::vector<std::string> out;
    for (uint64_t g : groups) {
        // Group g covers reads g*per up to (g+1)*per, clamped to the read count so the last group
        // may be short. With 1000 reads and per = 300, group 3 gives reads 900..999, only 100
        // entries. Groups are taken in list order and repeats are kept, so the expected column
        // mirrors the request exactly.
        for (size_t i = g * per; i < std::min(reads.size(), (g + 1) * per); ++i) out.push_back(field(reads[i], k));
    }
    return out;
}

std::string error_text(const ArchiveResult<std::vector<std::string>>& r) {
    // Gives "ok" on success so that an EXPECT_EQ against an error message prints what came back
    // either way.
    return r.ok() ? std::string("ok") : r.error().to_string();
}

// Same order as the stream slots in an index entry: a group's streams array is indexed by
// static_cast<size_t>(k), and the quality slot is read as streams[2] further down.
const StreamKind kKinds[] = {StreamKind::Names, StreamKind::Sequence, StreamKind::Quality};

// ---------------------------------------------------------------- columns

struct ColumnCase {
    const char* name;
    // Getter rather than a vector so each case names one of the shared static read sets without
    // copying it.
    const std::vector<FastqRead>& (*reads)();
    size_t per_block;
    uint8_t seq_codec;
    uint8_t quality_mode;
};

// Runs once per ColumnCase, each with its own block size and codec settings.
class ColumnOfRealReads : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ColumnOfRealReads, every_kind_over_chosen_groups_equals_the_reads) {
    const ColumnCase& c = GetParam();
    const std::vector<FastqRead>& reads = c.reads();
    ArchiveOptions opts;
    opts.reads_per_block = c.per_block;
    opts.seq_codec = c.seq_codec;
    opts.quality_mode = c.quality_mode;
    const BuiltArchive a = test::build_archive(reads, opts);
    // Ceiling division gives the group count: 1000 reads at 300 per block is 4 groups, 45 nanopore
    // reads at 15 is exactly 3. At least 3 groups are needed because the lists below name group 2.
    const uint64_t n = (reads.size() + c.per_block - 1) / c.per_block;
    ASSERT_GE(n, 3u);
    // Covers a list out of order (last group then first), a duplicate, a single group and an empty
    // list. The expected columns follow the list, so read_column must return groups in request
    // order and repeat duplicates.
    const std::vector<std::vector<uint64_t>> lists = {{n - 1, 0}, {1, 1}, {2}, {}};
    for (StreamKind k : kKinds) {
        // std::nullopt asks for every group. It is compared against an explicit list of all groups
        // in order.
        auto all = read_column(src(a.bytes), k, std::nullopt);
        ASSERT_TRUE(all.ok()) << stream_kind_name(k) << ": " << all.error().to_string();
        std::vector<uint64_t> every;
        for (uint64_t g = 0; g < n; ++g) every.push_back(g);
        EXPECT_TRUE(all.value() == expected_column(reads, c.per_block, k, every)) << stream_kind_name(k);
        for (const auto& list : lists) {
            auto col = read_column(src(a.bytes), k, list);
            ASSERT_TRUE(col.ok()) << col.error().to_string();
            EXPECT_TRUE(col.value() == expected_column(reads, c.per_block, k, list)) << stream_kind_name(k);
        }
    }
}

// Each case supplies its own test name, so a failing archive shape is visible in the output.
INSTANTIATE_TEST_SUITE_P(Archives, ColumnOfRealReads,
                         ::testing::Values(ColumnCase{"illumina_q0", illumina, 300, 0, 0},
                                           ColumnCase{"illumina_q1_needs_bases", illumina, 256, 0, 1},
                                           ColumnCase{"illumina_reflzma_q4", illumina_small, 130, 3, 4},
                                           ColumnCase{"illumina_chunked_q5", illumina_small, 130, 0, 5},
                                           ColumnCase{"nanopore_q3", nanopore, 15, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Column, empty_archive_gives_an_empty_column) {
    // No reads and default options.
    const BuiltArchive a = test::build_archive({}, {});
    for (StreamKind k : kKinds) {
        auto col = read_column(src(a.bytes), k, std::nullopt);
        ASSERT_TRUE(col.ok()) << col.error().to_string();
        EXPECT_TRUE(col->empty());
    }
    // read_index takes a named ArchiveSource, so the lambda builds one and hands back only the
    // result.
    auto idx = [&] {
        ArchiveSource s = src(a.bytes);
        return read_index(s);
    }();
    ASSERT_TRUE(idx.ok());
    // An empty archive still has a readable index: no groups and a total of zero.
    EXPECT_TRUE(idx->groups.empty());
    EXPECT_EQ(idx->total_reads, 0u);
}

TEST(Column, streams_after_a_global_reference_are_found_by_the_index) {
    ArchiveOptions opts;
    opts.reads_per_block = 100;
    // The empty middle entry sits between two non-empty ones. Streams written after this reference
    // are not at the offsets a reference-free archive would use, so reading them relies on the
    // index.
    opts.global_reference = std::vector<std::string>{"ACGTACGTTTGA", "", "GGGCCCAAATTT"};
    const std::vector<FastqRead>& reads = illumina_small();
    const BuiltArchive a = test::build_archive(reads, opts);
    for (StreamKind k : kKinds) {
        // 400 reads at 100 per block give groups 0..3, and this asks for the last and the second
        // in reverse order.
        auto col = read_column(src(a.bytes), k, std::vector<uint64_t>{3, 1});
        ASSERT_TRUE(col.ok()) << col.error().to_string();
        EXPECT_TRUE(col.value() == expected_column(reads, 100, k, {3, 1})) << stream_kind_name(k);
    }
}

// ---------------------------------------------------------------- damaged streams

struct Fixture {
    BuiltArchive archive;
    Index index;
};

// Uses all 1000 shared reads at 250 per block, so every fixture has four full groups. It aborts
// because a function returning a value cannot use ASSERT, and every test using it needs a valid
// index.
Fixture build(uint8_t quality_mode) {
    ArchiveOptions opts;
    opts.reads_per_block = 250;
    opts.quality_mode = quality_mode;
    Fixture f{test::build_archive(illumina(), opts), {}};
    ArchiveSource s = src(f.archive.bytes);
    auto idx = read_index(s);
    if (!idx.ok()) std::abort();
    f.index = std::move(idx).value();
    return f;
}

// Copies the archive and XORs bit 0x10 into the middle byte of one group's stream, using the index
// for its place. A stream at offset 5000 of length 300 has byte 5150 changed. Header, footer and
// every other stream stay intact.
Bytes flip_stream_byte(const Fixture& f, uint64_t group, StreamKind k) {
    Bytes b = f.archive.bytes;
    const StreamLoc& loc = f.index.groups[group].streams[static_cast<size_t>(k)];
    b[loc.offset + loc.length / 2] ^= 0x10;
    return b;
}

// Groups 0, 1 and 3 still read because only the streams of requested groups are fetched and
// checked.
TEST(FetchedStreamCrc, only_the_damaged_group_fails_with_its_kind_named) {
    const Fixture f = build(0);
    for (StreamKind k : kKinds) {
        const Bytes damaged = flip_stream_byte(f, 2, k);
        auto good = read_column(src(damaged), k, std::vector<uint64_t>{0, 1, 3});
        EXPECT_TRUE(good.ok()) << error_text(good);
        auto bad = read_column(src(damaged), k, std::vector<uint64_t>{2});
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().kind(), ErrorKind::CrcMismatch);
        EXPECT_EQ(bad.error().to_string(),
                  std::string("corrupted zelk data: row group 2 ") + stream_kind_name(k) + " stream (crc mismatch)");
    }
    // The exact text of the quality case.
    auto q = read_column(src(flip_stream_byte(f, 2, StreamKind::Quality)), StreamKind::Quality, std::nullopt);
    EXPECT_EQ(error_text(q), "corrupted zelk data: row group 2 Quality stream (crc mismatch)");
}

TEST(FetchedStreamCrc, quality_coded_against_bases_reports_the_damaged_sequence) {
    const Fixture f = build(1);
    // Quality lives in slot 2 of the group's streams.
    const StreamLoc& q = f.index.groups[1].streams[2];
    // Confirms that quality mode 1 really produced a stream coded against bases, which is the
    // premise of the test.
    ASSERT_TRUE(quality_needs_sequence(std::span<const uint8_t>(f.archive.bytes.data() + q.offset, q.length)));
    const Bytes damaged = flip_stream_byte(f, 1, StreamKind::Sequence);
    // Group 0 is intact. Group 1's quality needs its sequence stream, so that damaged sequence is
    // fetched too and its CRC failure names Sequence rather than Quality.
    auto col = read_column(src(damaged), StreamKind::Quality, std::vector<uint64_t>{0, 1});
    EXPECT_EQ(error_text(col), "corrupted zelk data: row group 1 Sequence stream (crc mismatch)");
    // A quality stream that needs no bases never touches the sequence stream.
    const Fixture plain = build(0);
    auto ok = read_column(src(flip_stream_byte(plain, 1, StreamKind::Sequence)), StreamKind::Quality, std::nullopt);
    EXPECT_TRUE(ok.ok()) << error_text(ok);
}

TEST(FetchedStreamCrc, out_of_range_group_fails_before_any_stream_is_read) {
    const Fixture f = build(0);
    const uint64_t n = f.index.groups.size();
    const Bytes damaged = flip_stream_byte(f, 0, StreamKind::Names);
    // n is one past the last group and ~0ull is the largest index. Group 0's names stream is
    // damaged, so getting the range error even for {0, n} shows the whole list is checked before
    // group 0 is fetched.
    for (const std::vector<uint64_t>& list : {std::vector<uint64_t>{0, n}, {n}, {~0ull}}) {
        auto col = read_column(src(damaged), StreamKind::Names, list);
        EXPECT_EQ(error_text(col), "malformed zelk block: row-group index out of range");
    }
}

// Streams that pass their CRC but do not decode keep the codec's kind.
TEST(StreamDecode, codec_failures_keep_their_kinds) {
    // One group whose three slots point into a raw payload.
    const Bytes payload = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0x55, 0x55, 0x55};
    // The writer lays the payload into one block holding one read, with three slots given as pairs
    // over the payload bytes. Since the streams pass their CRC, any failure comes from decoding.
    test::ArchiveWriter w;
    w.add_block(payload, 1, {std::pair<uint32_t, uint32_t>{8, 4}, {0, 4}, {4, 4}});
    const Bytes a = w.finish();
    auto seq = read_column(src(a), StreamKind::Sequence, std::nullopt);
    // Only the sequence error is compared in full. Names and quality are checked by kind alone.
    EXPECT_EQ(error_text(seq), "malformed zelk block: shared-reference sequence block but no reference frame in the archive");
    auto names = read_column(src(a), StreamKind::Names, std::nullopt);
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().kind(), ErrorKind::NameStream);
    auto qual = read_column(src(a), StreamKind::Quality, std::nullopt);
    ASSERT_FALSE(qual.ok());
    EXPECT_EQ(qual.error().kind(), ErrorKind::QualityStream);
}

// ---------------------------------------------------------------- the opener

TEST(ReadIndex, matches_the_written_footer) {
    const Fixture f = build(0);
    const BuiltArchive& a = f.archive;
    // One index entry per frame the builder wrote.
    ASSERT_EQ(f.index.groups.size(), a.frame_offsets.size());
    uint64_t total = 0;
    for (size_t g = 0; g < f.index.groups.size(); ++g) {
        EXPECT_EQ(f.index.groups[g].block_offset, a.frame_offsets[g]);
        total += f.index.groups[g].read_count;
    }
    // The per-group read counts and the stored total must both come to all 1000 reads.
    EXPECT_EQ(total, illumina().size());
    EXPECT_EQ(f.index.total_reads, illumina().size());
}

struct OpenerCase {
    const char* name;
    // A factory, so each case builds its damaged archive only when its test runs.
    std::function<Bytes()> archive;
    ErrorKind kind;
    // Expected full message, matched exactly against all three readers.
    const char* text;
};

// One block of 40 bytes of value 7 holding three reads, with three 10-byte slots at 0, 10 and 20.
// The header and footer can be bent through the two specs.
Bytes small_archive(const test::HeaderSpec& h = {}, const test::FinishSpec& fs = {}) {
    test::ArchiveWriter w(h);
    w.add_block(Bytes(40, 7), 3, {std::pair<uint32_t, uint32_t>{0, 10}, {10, 10}, {20, 10}});
    return w.finish(fs);
}

// Keeps the first len bytes.
Bytes cut(const Bytes& b, size_t len) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(len)); }

// Adds an encryption record and sets required_features and flags as given. The flags let one case
// combine encryption with the reorder flag.
test::HeaderSpec encrypted_header(uint8_t flags = 0) {
    test::HeaderSpec h;
    h.extensions = test::encryption_record({});
    h.required_features = 0x2;
    h.flags = flags;
    return h;
}

class Opener : public ::testing::TestWithParam<OpenerCase> {};

// read_index, read_column and read_block must all stop with the same error, so each check sits in
// the shared opener and not in one reader.
TEST_P(Opener, refuses_with_the_first_failing_check) {
    const OpenerCase& c = GetParam();
    const Bytes a = c.archive();
    ArchiveSource s = src(a);
    auto idx = read_index(s);
    ASSERT_FALSE(idx.ok());
    EXPECT_EQ(idx.error().kind(), c.kind);
    EXPECT_EQ(idx.error().to_string(), c.text);
    // Every column and block read reports the same error.
    auto col = read_column(src(a), StreamKind::Names, std::nullopt);
    EXPECT_EQ(error_text(col), c.text);
    auto blk = read_block(src(a), 0);
    ASSERT_FALSE(blk.ok());
    EXPECT_EQ(blk.error().to_string(), c.text);
}

// The reorder_layout_also_encrypted case shows the reorder check comes before the encryption
// check. The two cut cases shorten the archive to 20 and 36 bytes and both report Truncated. The
// footer cases change one field each through FinishSpec.
INSTANTIATE_TEST_SUITE_P(
    Cases, Opener,
    ::testing::Values(
        OpenerCase{"reorder_layout",
                   [] { return small_archive({.flags = 0x08}); }, ErrorKind::Malformed,
                   "malformed zelk block: reorder layout has no row-group index; random access is unsupported"},
        OpenerCase{"reorder_layout_also_encrypted", [] { return small_archive(encrypted_header(0x08)); },
                   ErrorKind::Malformed,
                   "malformed zelk block: reorder layout has no row-group index; random access is unsupported"},
        OpenerCase{"encrypted", [] { return small_archive(encrypted_header()); }, ErrorKind::EncryptedRandomAccess,
                   "column-projection random access is not supported on encrypted archives; decode the whole archive "
                   "instead"},
        OpenerCase{"bad_magic", [] { return small_archive({.magic = {'Z', 'E', 'L', 'X'}}); }, ErrorKind::BadMagic,
                   "not an zelk container (bad magic)"},
        OpenerCase{"header_crc", [] { return small_archive({.flip_crc = true}); }, ErrorKind::CrcMismatch,
                   "corrupted zelk data: header (crc mismatch)"},
        OpenerCase{"cut_inside_header", [] { return cut(small_archive(), 20); },
                   ErrorKind::Truncated, "truncated zelk stream"},
        OpenerCase{"shorter_than_a_footer", [] { return cut(small_archive(), 36); },
                   ErrorKind::Truncated, "truncated zelk stream"},
        OpenerCase{"trailer_magic", [] { return small_archive({}, {.trailer_magic = {'Z', 'E', 'L', 'X'}}); },
                   ErrorKind::Malformed, "malformed zelk block: missing footer trailer magic"},
        OpenerCase{"footer_offset_below_header", [] { return small_archive({}, {.footer_offset = 24}); },
                   ErrorKind::Malformed, "malformed zelk block: footer offset out of range"},
        OpenerCase{"footer_crc", [] { return small_archive({}, {.flip_footer_crc = true}); }, ErrorKind::CrcMismatch,
                   "corrupted zelk data: footer (crc mismatch)"},
        OpenerCase{"footer_count", [] { return small_archive({}, {.stored_n = 2}); }, ErrorKind::Malformed,
                   "malformed zelk block: footer size does not match its row-group count"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- whole blocks

TEST(ReadBlock, each_group_gives_its_records) {
    // Mode 1 makes quality depend on bases, so whole-block reads are tested on that path.
    const Fixture f = build(1);
    for (uint64_t g = 0; g < f.index.groups.size(); ++g) {
        auto recs = read_block(src(f.archive.bytes), g);
        ASSERT_TRUE(recs.ok()) << recs.error().to_string();
        ASSERT_EQ(recs->size(), f.index.groups[g].read_count);
        for (size_t i = 0; i < recs->size(); ++i) {
            // Record i of group g is read g*250+i, since each fixture group holds 250 reads.
            const FastqRead& r = illumina()[g * 250 + i];
            EXPECT_EQ((*recs)[i].name, r.name);
            EXPECT_EQ((*recs)[i].sequence, r.sequence);
            EXPECT_EQ((*recs)[i].quality, r.quality);
        }
    }
}

TEST(ReadBlock, damaged_frames_name_the_group) {
    const Fixture f = build(0);
    // Byte position where group 1's frame starts. The damages below are offsets from it.
    const uint64_t off = f.archive.frame_offsets[1];
    struct Damage {
        std::function<void(Bytes&)> apply;
        uint64_t group;
        std::string text;
    };
    const std::vector<Damage> cases = {
        {[&](Bytes& b) { b[off] = 'X'; }, 1, "corrupted zelk data: block 1 (bad sync marker) (crc mismatch)"},
        {[&](Bytes& b) { b[off + 16 + 40] ^= 1; }, 1, "corrupted zelk data: block 1 (crc mismatch)"},
        {[&](Bytes& b) { b[off + 12] ^= 1; }, 1, "corrupted zelk data: block 1 (crc mismatch)"},
        {[&](Bytes& b) { b[off + 4 + 5] = 1; }, 1, "malformed zelk block: block payload length exceeds the maximum"},
        {[&](Bytes& b) {  // a length that runs past the end of the file
             const uint64_t len = b.size();
             // Writes the file size little-endian into the 8-byte length field, which passes the
             // maximum check but runs past the end of the data.
             for (int i = 0; i < 8; ++i) b[off + 4 + i] = static_cast<uint8_t>(len >> (8 * i));
         },
         1, "failed to fill whole buffer"},
        {[](Bytes&) {}, 99, "malformed zelk block: row-group index out of range"},
    };
    for (const Damage& d : cases) {
        Bytes b = f.archive.bytes;
        d.apply(b);
        auto r = read_block(src(b), d.group);
        ASSERT_FALSE(r.ok()) << d.text;
        EXPECT_EQ(r.error().to_string(), d.text);
    }
}

// ---------------------------------------------------------------- file sources

size_t open_fd_count() {
    // Counts every entry in /proc/self/fd, including the dot entries and the directory's own
    // descriptor. Only the difference between two calls matters, so the fixed extras cancel out.
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST(FileSource, columns_from_a_file_and_the_file_is_closed_on_every_path) {
    const Fixture f = build(0);
    // mkstemp replaces the trailing XXXXXX in place, so path must be a writable array.
    char path[] = "/tmp/zelk_access_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, f.archive.bytes.data(), f.archive.bytes.size()),
              static_cast<ssize_t>(f.archive.bytes.size()));
    ::close(fd);
    const size_t before = open_fd_count();
    // Each round opens three sources: one for a successful column, one for a column that fails on
    // out-of-range group 77, and one for a block. An unchanged descriptor count afterwards shows
    // the file is closed on success and on failure.
    for (int round = 0; round < 3; ++round) {
        auto s = ArchiveSource::open_file(path);
        ASSERT_TRUE(s.ok());
        // The source is moved into read_column, which then owns the open file.
        auto col = read_column(std::move(s).value(), StreamKind::Sequence, std::vector<uint64_t>{3, 0});
        ASSERT_TRUE(col.ok()) << col.error().to_string();
        EXPECT_TRUE(col.value() == expected_column(illumina(), 250, StreamKind::Sequence, {3, 0}));
        auto s2 = ArchiveSource::open_file(path);
        ASSERT_TRUE(s2.ok());
        EXPECT_FALSE(read_column(std::move(s2).value(), StreamKind::Names, std::vector<uint64_t>{77}).ok());
        auto s3 = ArchiveSource::open_file(path);
        ASSERT_TRUE(s3.ok());
        EXPECT_TRUE(read_block(std::move(s3).value(), 2).ok());
    }
    // Compared after all three rounds, so a descriptor left open on any path would raise the
    // count.
    EXPECT_EQ(open_fd_count(), before);
    ::unlink(path);
}

// ---------------------------------------------------------------- fuzz

TEST(Fuzz, truncated_and_flipped_archives_never_crash) {
    ArchiveOptions opts;
    // 180 reads at 60 per block give three groups. Mode 1 brings in the quality path that also
    // fetches sequence.
    opts.reads_per_block = 60;
    opts.quality_mode = 1;
    const std::vector<FastqRead> reads(illumina().begin(), illumina().begin() + 180);
    const BuiltArchive a = test::build_archive(reads, opts);
    // A fixed seed, so a crash reproduces from the same sequence of truncations and flips.
    std::mt19937_64 rng(0x5eed);
    // Results are discarded: the test passes as long as no call crashes on damaged input. rng() %
    // 4 can name group 3, one past the last.
    auto exercise = [&](const Bytes& b) {
        ArchiveSource s = src(b);
        (void)read_index(s);
        (void)read_column(src(b), kKinds[rng() % 3], std::nullopt);
        (void)read_block(src(b), rng() % 4);
    };
    // Steps from 0 bytes by 1 to 97 bytes at a time, so the empty prefix is tried and the full
    // archive never is.
    for (size_t len = 0; len < a.bytes.size(); len += 1 + rng() % 97) {
        exercise(Bytes(a.bytes.begin(), a.bytes.begin() + static_cast<ptrdiff_t>(len)));
    }
    for (int i = 0; i < 100; ++i) {
        Bytes b = a.bytes;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // XOR with a value from 1 to 255 always changes the chosen byte, though two flips can land
        // on the same byte.
        for (int j = 0; j < flips; ++j) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        exercise(b);
    }
}

}  // namespace
}  // namespace zelk
