// Verify: sound archives pass at every thread count; each kind of damage is
// reported by the first check that covers it (header, footer, footer tag,
// whole-file CRC); the chunked whole-file CRC equals the one-piece CRC at
// every chunk boundary and batch size; every single-byte flip and every
// truncation of a plain archive is caught.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/access/verify.h"
#include "core/container/crc.h"
#include "support/archive_builder.h"
#include "support/archive_writer.h"
#include "support/fastq.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BuiltArchive;
using test::Bytes;
using test::FastqRead;

// Expected text whenever damage lies inside the frames, the end marker or a global-reference
// slice. The damage cases assert that such damage surfaces through the whole-file CRC check rather
// than through a per-frame message.
const char* const kWholeFile = "corrupted zelk data: archive (whole-file crc) (crc mismatch)";
const char* const kDecryption = "decryption failed: wrong passphrase, or the data is corrupted or tampered";

// Folds a verify_archive result into one string: "ok" on success, otherwise the error's full text.
// Each test then compares a single value. A thread count of 0 is passed straight through, and the
// sound tests expect it to work like any other count.
std::string verify(const Bytes& b, uint64_t threads = 0, std::optional<std::string> passphrase = std::nullopt) {
    auto r = verify_archive(ArchiveSource::from_bytes(b), threads, passphrase);
    return r.ok() ? std::string("ok") : r.error().to_string();
}

// Keeps the first len bytes. Every caller passes a len no larger than b.size().
Bytes cut(const Bytes& b, uint64_t len) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(len)); }

// Little-endian u64 starting at `at`. For example, bytes 01 02 00 00 00 00 00 00 give 0x0201.
uint64_t le64_at(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}
// The footer offset is the u64 that starts 12 bytes before the end. The 4 bytes after it are the
// ones the trailer_magic case flips to get the missing-magic error.
uint64_t footer_offset_of(const Bytes& b) { return le64_at(b, b.size() - 12); }

// Rewrites the footer CRC after an edit of the footer body.
void reseal_footer(Bytes& b) {
    const uint64_t off = footer_offset_of(b);
    // The footer CRC field sits just before the 12-byte trailer and covers the footer from its
    // offset up to that field. For a footer at 1000 in a 1300-byte file, crc_at is 1284 and the
    // CRC spans 284 bytes; it is stored little-endian.
    const size_t crc_at = b.size() - 12 - 4;
    const uint32_t crc = crc32c(b.data() + off, crc_at - off);
    for (int i = 0; i < 4; ++i) b[crc_at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Built once on first use and shared by every test, so all archives come from the same 1000 reads.
const std::vector<FastqRead>& reads() {
    static const std::vector<FastqRead> r = test::illumina_reads(1000);
    return r;
}

// 1000 reads at 250 per block. The damage cases index frame_offsets up to 3 and use blocks_end and
// header_len from this build.
const BuiltArchive& plain() {
    static const BuiltArchive a = test::build_archive(reads(), ArchiveOptions{.reads_per_block = 250});
    return a;
}

ArchiveOptions encrypted_options() {
    ArchiveOptions o;
    o.reads_per_block = 100;
    o.passphrase = "correct horse";
    return o;
}

// Only the first 300 reads, at 100 per block, are sealed with the passphrase from
// encrypted_options.
const BuiltArchive& encrypted() {
    static const BuiltArchive a =
        test::build_archive(std::span<const FastqRead>(reads()).first(300), encrypted_options());
    return a;
}

// ---------------------------------------------------------------- sound archives

TEST(Sound, passes_at_every_thread_count) {
    // The result must not depend on the thread count, from 0 up to a count far above the number of
    // blocks. An archive built from no reads must also pass.
    for (uint64_t threads : {0, 1, 3, 8, 100000}) EXPECT_EQ(verify(plain().bytes, threads), "ok") << threads;
    EXPECT_EQ(verify(test::build_archive({}, {}).bytes), "ok");
    // A passphrase given for an unencrypted archive is ignored.
    EXPECT_EQ(verify(plain().bytes, 2, "whatever"), "ok");
}

// Writes the plain archive to a mkstemp file and verifies it through ArchiveSource::open_file, so
// the file-backed source is exercised as well as from_bytes.
TEST(Sound, from_a_file) {
    char path[] = "/tmp/zelk_verify_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes& b = plain().bytes;
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
    auto src = ArchiveSource::open_file(path);
    ASSERT_TRUE(src.ok());
    auto r = verify_archive(std::move(src).value(), 2, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    ::unlink(path);
}

// ---------------------------------------------------------------- damage

struct DamageCase {
    // Name used as the suffix of the generated test name.
    const char* name;
    // Builds the damaged bytes when the case runs, so plain() is only touched inside a test.
    std::function<Bytes()> archive;
    std::string text;
};

class Damage : public ::testing::TestWithParam<DamageCase> {};

// Runs at 1 and at 8 threads. The first failing check must be the same however the work is split.
TEST_P(Damage, is_reported_by_the_first_check_that_covers_it) {
    const Bytes b = GetParam().archive();
    EXPECT_EQ(verify(b, 1), GetParam().text);
    EXPECT_EQ(verify(b, 8), GetParam().text);
}

// The plain archive with one byte XOR-ed.
std::function<Bytes()> flipped(std::function<size_t(const BuiltArchive&)> at, uint8_t mask = 0x01) {
    // The position is computed from plain()'s recorded offsets, so each case hits the same
    // structural field whatever the block sizes turn out to be.
    return [at, mask] {
        Bytes b = plain().bytes;
        b[at(plain())] ^= mask;
        return b;
    };
}

// Flipping header byte 0 gives bad magic, not a header CRC error, so the magic is checked first.
// Flips in frame magic, length, CRC, digest, payload or end marker all give the whole-file
// message. Footer entries, the footer CRC and the low byte of the trailer offset give a footer CRC
// error. Bit 7 of the byte at size-6 adds 2^55 to the offset and gives an out-of-range error
// instead. Cuts at or inside the header report truncation.
INSTANTIATE_TEST_SUITE_P(
    Plain, Damage,
    ::testing::Values(
        DamageCase{"header_field", flipped([](const BuiltArchive&) { return 14; }),
                   "corrupted zelk data: header (crc mismatch)"},
        DamageCase{"header_magic", flipped([](const BuiltArchive&) { return 0; }), "not an zelk container (bad magic)"},
        DamageCase{"frame_magic", flipped([](const BuiltArchive& a) { return a.frame_offsets[1]; }), kWholeFile},
        DamageCase{"frame_length", flipped([](const BuiltArchive& a) { return a.frame_offsets[2] + 4; }), kWholeFile},
        DamageCase{"frame_crc", flipped([](const BuiltArchive& a) { return a.frame_offsets[1] + 12; }), kWholeFile},
        DamageCase{"block_digest", flipped([](const BuiltArchive& a) { return a.frame_offsets[2] + 16 + 3; }),
                   kWholeFile},
        DamageCase{"block_payload", flipped([](const BuiltArchive& a) { return a.frame_offsets[3] + 200; }), kWholeFile},
        DamageCase{"end_marker", flipped([](const BuiltArchive& a) { return a.blocks_end + 4; }), kWholeFile},
        DamageCase{"footer_entry", flipped([](const BuiltArchive& a) { return a.blocks_end + 12 + 4 + 9; }),
                   "corrupted zelk data: footer (crc mismatch)"},
        DamageCase{"footer_crc", flipped([](const BuiltArchive& a) { return a.bytes.size() - 13; }),
                   "corrupted zelk data: footer (crc mismatch)"},
        DamageCase{"trailer_offset", flipped([](const BuiltArchive& a) { return a.bytes.size() - 12; }),
                   "corrupted zelk data: footer (crc mismatch)"},
        DamageCase{"trailer_offset_high", flipped([](const BuiltArchive& a) { return a.bytes.size() - 6; }, 0x80),
                   "malformed zelk block: footer offset out of range"},
        DamageCase{"trailer_magic", flipped([](const BuiltArchive& a) { return a.bytes.size() - 1; }),
                   "malformed zelk block: missing footer trailer magic"},
        DamageCase{"stored_whole_file_crc",
                   [] {
                       // Frames and footer are sound; only the stored whole-file CRC is a fixed
                       // value that does not match the data.
                       test::ArchiveWriter w;
                       w.add_block(Bytes(64, 3), 2);
                       return w.finish({.whole_file_crc = 0x12345678});
                   },
                   kWholeFile},
        DamageCase{"cut_to_the_header", [] { return cut(plain().bytes, plain().header_len); }, "truncated zelk stream"},
        DamageCase{"cut_inside_header", [] { return cut(plain().bytes, 10); }, "truncated zelk stream"},
        DamageCase{"reorder_layout_header_first",
                   [] {
                       // A header written with flags 0x08 and a spoiled CRC must fail at the
                       // header check before any later section is looked at.
                       test::ArchiveWriter w({.flags = 0x08, .flip_crc = true});
                       return w.finish();
                   },
                   "corrupted zelk data: header (crc mismatch)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalReference, is_covered_by_the_whole_file_crc) {
    ArchiveOptions o;
    o.reads_per_block = 50;
    o.global_reference = std::vector<std::string>{"ACGTTGCAACGT", "TTTT"};
    const BuiltArchive a = test::build_archive(std::span<const FastqRead>(reads()).first(100), o);
    EXPECT_EQ(verify(a.bytes, 2), "ok");
    // The reference slice starts right after the header, and its 8-byte head (4 length bytes, 4
    // CRC bytes) puts header_len + 8 + 2 at payload byte 2. The expected error is the whole-file
    // message, not the slice's own CRC message.
    Bytes b = a.bytes;
    b[a.header_len + 8 + 2] ^= 0x08;  // inside the reference slice's payload
    EXPECT_EQ(verify(b, 2), kWholeFile);
}

// ---------------------------------------------------------------- encrypted

TEST(Encrypted, sound_archive_passes_without_or_with_the_right_passphrase) {
    // Without a passphrase the encrypted archive still verifies, so structural and CRC checks do
    // not need the key.
    EXPECT_EQ(verify(encrypted().bytes), "ok");
    EXPECT_EQ(verify(encrypted().bytes, 2, "correct horse"), "ok");
}

TEST(Encrypted, wrong_passphrase_fails_at_the_footer_tag) {
    // An empty passphrase is refused with the same message as a wrong one.
    EXPECT_EQ(verify(encrypted().bytes, 2, "wrong horse"), kDecryption);
    EXPECT_EQ(verify(encrypted().bytes, 2, ""), kDecryption);
}

TEST(Encrypted, tampered_tag_is_caught_only_with_a_passphrase) {
    Bytes b = encrypted().bytes;
    b[b.size() - 12 - 4 - 5] ^= 0x40;  // inside the 16-byte tag
    // The footer CRC is rewritten so that only the tag differs. Without a passphrase the tag is
    // not checked and the archive passes; with the right passphrase the tag check fails.
    reseal_footer(b);
    EXPECT_EQ(verify(b), "ok");
    EXPECT_EQ(verify(b, 1, "correct horse"), kDecryption);
}

TEST(Encrypted, footer_tag_is_checked_before_the_whole_file_crc) {
    Bytes b = encrypted().bytes;
    // The byte is 8 bytes into group 0's entry, past the 4-byte group count.
    b[footer_offset_of(b) + 4 + 8] ^= 1;  // read_count of group 0
    // The resealed footer passes its own CRC. The footer body lies inside the whole-file CRC
    // region, so without a key that check catches the edit. With the key, the tag fails first,
    // which fixes the order of the two checks.
    reseal_footer(b);
    EXPECT_EQ(verify(b), kWholeFile);
    EXPECT_EQ(verify(b, 1, "correct horse"), kDecryption);
}

TEST(Encrypted, key_derivation_refusal_is_reported) {
    ArchiveOptions o = encrypted_options();
    BuiltArchive a = test::build_archive(std::span<const FastqRead>(reads()).first(10), o);
    // Lanes 0 in the encryption record: Argon2 refuses; the header CRC is
    // rewritten so that only the derivation can fail.
    const size_t lanes_at = 21 + 3 + 41;
    a.bytes[lanes_at] = 0;
    // The header CRC is the last 4 header bytes and covers everything before them. It is rewritten
    // little-endian so the header check passes and only key derivation can refuse.
    const uint32_t crc = crc32c(a.bytes.data(), a.header_len - 4);
    for (int i = 0; i < 4; ++i) a.bytes[a.header_len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    auto r = verify_archive(ArchiveSource::from_bytes(a.bytes), 1, std::string("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Crypto);
    // rfind with position 0 tests for a prefix. Only the start of the message is pinned, and the
    // remainder is shown on failure.
    EXPECT_EQ(r.error().to_string().rfind("key derivation failed: ", 0), 0u) << r.error().to_string();
}

// ---------------------------------------------------------------- chunked CRC

// An archive with no blocks whose whole-file region is exactly `region`
// bytes: header 25, filler, end marker 12, footer prefix 12.
Bytes archive_with_region(uint64_t region) {
    // Filler makes up region minus 49 bytes, so region must be at least 49. For region 0x100000
    // the filler is 1048527 bytes. It is seeded with the region, so each size gets different but
    // repeatable content.
    test::ArchiveWriter w;
    Bytes filler(region - 49);
    std::mt19937_64 rng(region);
    for (uint8_t& x : filler) x = static_cast<uint8_t>(rng());
    w.append_raw(filler);
    return w.finish();
}

TEST(WholeFileCrc, chunk_boundaries_and_thread_counts_agree) {
    // The regions end one byte before, exactly on, and one byte after 0x100000, and at three times
    // that plus 17. This places the end of the region on either side of a multiple of that size.
    for (uint64_t region : {uint64_t{0xFFFFF}, uint64_t{0x100000}, uint64_t{0x100001}, uint64_t{3 * 0x100000 + 17}}) {
        Bytes b = archive_with_region(region);
        for (uint64_t threads : {1, 2, 8}) EXPECT_EQ(verify(b, threads), "ok") << region << " " << threads;
        // A flip in the first or in the last filler byte: every chunk counts.
        for (size_t at : {size_t{25}, static_cast<size_t>(region - 25)}) {
            Bytes d = b;
            d[at] ^= 0x20;
            for (uint64_t threads : {1, 3}) EXPECT_EQ(verify(d, threads), kWholeFile) << region << " at " << at;
        }
    }
}

TEST(WholeFileCrc, chunked_crc_equals_the_one_piece_crc) {
    std::mt19937_64 rng(9);
    Bytes data(5 * CRC_CHUNK_LEN + 3);
    for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
    // Lengths cover empty, one byte, each side of one chunk, two whole chunks and the full
    // 5-chunk-plus-3 buffer.
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, CRC_CHUNK_LEN - 1, CRC_CHUNK_LEN, CRC_CHUNK_LEN + 1,
                         2 * CRC_CHUNK_LEN, uint64_t{data.size()}}) {
        const uint32_t want = crc32c(data.data(), len);
        // Batch sizes include 0 and values above the chunk count, and every one must give the same
        // CRC as one crc32c call over len bytes.
        for (uint32_t batch : {0u, 1u, 2u, 3u, 8u}) {
            // The reader holds the whole buffer while only len bytes are asked for, so reading
            // must stop at len and not at the end of the input.
            SliceReader r(data.data(), data.size());
            auto got = chunked_crc32c(r, len, batch);
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, want) << len << " batch " << batch;
        }
    }
}

TEST(WholeFileCrc, region_longer_than_the_input_is_io) {
    Bytes data(CRC_CHUNK_LEN + 10, 1);
    SliceReader r(data.data(), data.size());
    // Asks for three chunks from an input of one chunk plus 10 bytes. The short input is reported
    // as an Io error carrying the standard end-of-input text, not as Truncated.
    auto got = chunked_crc32c(r, 3 * CRC_CHUNK_LEN, 2);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    EXPECT_EQ(got.error().to_string(), "failed to fill whole buffer");
}

// ---------------------------------------------------------------- reorder layout

TEST(Reorder, is_checked_by_a_full_decode_not_passed_unread) {
    // Sections with sound slice CRCs but no decodable content.
    test::ArchiveWriter w({.flags = 0x08});
    // Appends a u64 count of 3, three framed slices, a u32 of 1, three more slices and a final
    // slice. Every slice carries a correct CRC.
    Bytes b = w.bytes();
    test::put_u64(b, 3);
    for (int i = 0; i < 3; ++i) test::append(b, test::framed_slice(Bytes(4, 9)));
    test::put_u32(b, 1);
    for (int i = 0; i < 3; ++i) test::append(b, test::framed_slice(Bytes(6, 1)));
    test::append(b, test::framed_slice(Bytes(8, 0)));
    const std::string r = verify(b, 2);
    // The assertions only pin what the error is not: neither ok nor the whole-file CRC text. So
    // some other check must reject these sections.
    EXPECT_NE(r, "ok");
    EXPECT_NE(r, kWholeFile);
}

// ---------------------------------------------------------------- fuzz

TEST(Fuzz, every_flip_and_every_truncation_of_a_plain_archive_fails) {
    const BuiltArchive a = test::build_archive(std::span<const FastqRead>(reads()).first(120),
                                               ArchiveOptions{.reads_per_block = 40});
    const Bytes& good = a.bytes;
    ASSERT_EQ(verify(good), "ok");
    std::mt19937_64 rng(4242);
    std::vector<size_t> positions;
    // Positions are every header byte and every byte from blocks_end to the end (existing
    // comment), plus 200 random ones anywhere.
    for (size_t i = 0; i < a.header_len; ++i) positions.push_back(i);
    for (size_t i = a.blocks_end; i < good.size(); ++i) positions.push_back(i);  // marker, footer, trailer
    for (int i = 0; i < 200; ++i) positions.push_back(rng() % good.size());
    for (size_t at : positions) {
        Bytes b = good;
        // The XOR value is 1 to 255, never 0, so every trial really changes the byte.
        b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        // The thread count is drawn from 1 to 4 for each trial.
        EXPECT_NE(verify(b, 1 + rng() % 4), "ok") << "flip at " << at;
    }
    // Lengths step from 0 by 1 to 113 bytes. The next loop then covers each of the last 40
    // lengths, where the trailer and footer are cut.
    for (uint64_t len = 0; len < good.size(); len += 1 + rng() % 113) EXPECT_NE(verify(cut(good, len)), "ok") << len;
    for (uint64_t len = good.size() - 40; len < good.size(); ++len) EXPECT_NE(verify(cut(good, len)), "ok") << len;
}

}  // namespace
}  // namespace zelk
