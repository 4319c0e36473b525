// Inspect: header fields, totals from the footer index, the block-frame walk
// that replaces a broken footer (and where it stops), encrypted archives, and
// the reorder layout's section sums with their truncation errors.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/access/inspect.h"
#include "core/access/random_access.h"
#include "core/container/footer.h"
#include "support/archive_builder.h"
#include "support/archive_writer.h"
#include "support/fastq.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BuiltArchive;
using test::Bytes;
using test::FastqRead;

// Runs inspect_archive over an in-memory copy of the archive bytes.
ArchiveResult<ArchiveInfo> inspect(const Bytes& b) { return inspect_archive(ArchiveSource::from_bytes(b)); }

// The first len bytes of b; len must not exceed b.size().
Bytes cut(const Bytes& b, uint64_t len) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(len)); }

// 1000 generated reads, built on first use and shared by every test in the file.
const std::vector<FastqRead>& reads() {
    static const std::vector<FastqRead> r = test::illumina_reads(1000);
    return r;
}

// Byte totals of the names, sequence and quality streams.
struct Sums {
    uint64_t names = 0, sequence = 0, quality = 0;
};

// sums_without_last holds the totals of every row group except the last one.
struct Built {
    BuiltArchive archive;
    Index index;
    Sums sums;
    Sums sums_without_last;
};

// Real reads in four row groups, with the stream sums read from its index.
const Built& real_archive() {
    // Built once: 1000 reads at 250 per block give four row groups, and streams 0, 1 and 2 of each
    // group are summed as names, sequence and quality. The copy into sums_without_last is skipped
    // for the last group, so it keeps the totals of the first three.
    static const Built b = [] {
        Built out;
        out.archive = test::build_archive(reads(), ArchiveOptions{.reads_per_block = 250});
        ArchiveSource s = ArchiveSource::from_bytes(out.archive.bytes);
        out.index = read_index(s).value();
        for (size_t g = 0; g < out.index.groups.size(); ++g) {
            const auto& st = out.index.groups[g].streams;
            out.sums.names += st[0].length;
            out.sums.sequence += st[1].length;
            out.sums.quality += st[2].length;
            if (g + 1 < out.index.groups.size()) out.sums_without_last = out.sums;
        }
        return out;
    }();
    return b;
}

// ---------------------------------------------------------------- footer road

TEST(FromFooter, totals_come_from_the_index) {
    // With an intact footer the totals match the index sums, and the whole-file CRC is reported
    // and equals the one in the index.
    const Built& b = real_archive();
    auto info = inspect(b.archive.bytes);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->format_version, 0x100);
    EXPECT_EQ(info->platform, Platform::Illumina);
    EXPECT_TRUE(info->plus_normalized);
    EXPECT_FALSE(info->encrypted);
    EXPECT_EQ(info->reads, 1000u);
    EXPECT_EQ(info->blocks, 4u);
    EXPECT_EQ(info->names_bytes, b.sums.names);
    EXPECT_EQ(info->sequence_bytes, b.sums.sequence);
    EXPECT_EQ(info->quality_bytes, b.sums.quality);
    EXPECT_EQ(info->encrypted_bytes, 0u);
    ASSERT_TRUE(info->whole_file_crc.has_value());
    EXPECT_EQ(*info->whole_file_crc, b.index.whole_file_crc);
}

// The footer's total_reads of 77 is reported even though the only block holds 3 reads.
TEST(FromFooter, total_reads_is_the_footer_field_not_the_sum) {
    test::ArchiveWriter w;
    w.add_block(Bytes(40, 0), 3);
    auto info = inspect(w.finish({.total_reads = 77}));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->reads, 77u);
    EXPECT_EQ(info->blocks, 1u);
}

// The header spec to write, and a check run on the inspected result.
struct HeaderCase {
    const char* name;
    test::HeaderSpec spec;
    std::function<void(const ArchiveInfo&)> check;
};

class HeaderFields : public ::testing::TestWithParam<HeaderCase> {};

// Each archive has a header and no blocks, so reads and blocks are zero and only the header fields
// differ from case to case.
TEST_P(HeaderFields, are_reported_as_stored) {
    test::ArchiveWriter w(GetParam().spec);
    auto info = inspect(w.finish());
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->reads, 0u);
    EXPECT_EQ(info->blocks, 0u);
    GetParam().check(*info);
}

// Platform 9 has no known value and reads as Unknown. Minor 3 under major 1 reports format version
// 0x103. Flag 0x02 alone reports reordered without keep_order, 0x06 reports both, and 0x11 sets
// plus_normalized and regenerated_names with keep_order reported true. A stored group_size of 0 is
// reported as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFields,
    ::testing::Values(
        HeaderCase{"platform_9_is_unknown", {.platform = 9}, [](const ArchiveInfo& i) { EXPECT_EQ(i.platform, Platform::Unknown); }},
        HeaderCase{"platform_nanopore", {.platform = 2}, [](const ArchiveInfo& i) { EXPECT_EQ(i.platform, Platform::Nanopore); }},
        HeaderCase{"version_and_raw_bytes",
                   {.minor = 3, .required_features = 1, .seq_order = 7, .quality_binning = 2},
                   [](const ArchiveInfo& i) {
                       EXPECT_EQ(i.format_version, 0x103);
                       EXPECT_EQ(i.required_features, 1u);
                       EXPECT_EQ(i.seq_order, 7);
                       EXPECT_EQ(i.quality_binning, 2);
                   }},
        HeaderCase{"reordered_without_order", {.flags = 0x02},
                   [](const ArchiveInfo& i) {
                       EXPECT_TRUE(i.reordered);
                       EXPECT_FALSE(i.keep_order);
                   }},
        HeaderCase{"reordered_keeping_order", {.flags = 0x06},
                   [](const ArchiveInfo& i) {
                       EXPECT_TRUE(i.reordered);
                       EXPECT_TRUE(i.keep_order);
                   }},
        HeaderCase{"plain_flags", {.flags = 0x11},
                   [](const ArchiveInfo& i) {
                       EXPECT_TRUE(i.plus_normalized);
                       EXPECT_TRUE(i.regenerated_names);
                       EXPECT_FALSE(i.reordered);
                       EXPECT_TRUE(i.keep_order);
                   }},
        HeaderCase{"member_labels", {.group_size = 2, .extensions = test::member_labels_record({"R1", "R2"})},
                   [](const ArchiveInfo& i) {
                       EXPECT_EQ(i.group_size, 2);
                       EXPECT_EQ(i.member_labels, (std::vector<std::string>{"R1", "R2"}));
                   }},
        HeaderCase{"group_size_0_reads_as_1", {.group_size = 0, .extensions = test::member_labels_record({"only"})},
                   [](const ArchiveInfo& i) {
                       EXPECT_EQ(i.group_size, 1);
                       EXPECT_EQ(i.member_labels, (std::vector<std::string>{"only"}));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A major version of 2 is refused with the version text, and a flipped header CRC is reported as
// corrupted header data.
TEST(FromFooter, header_errors_are_raised) {
    test::ArchiveWriter w({.major = 2});
    auto info = inspect(w.finish());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().to_string(), "unsupported zelk format version 2.0 (this build reads 1.x)");
    test::ArchiveWriter c({.flip_crc = true});
    EXPECT_EQ(inspect(c.finish()).error().to_string(), "corrupted zelk data: header (crc mismatch)");
}

// ---------------------------------------------------------------- the walk

TEST(Walk, footer_cut_off_reports_every_block_without_crc) {
    // Cuts of 12, 22 and 62 bytes past the end of the blocks leave no readable footer, so the
    // totals come from walking the block frames; they must equal the index sums, and no whole-file
    // CRC can be given.
    const Built& b = real_archive();
    for (uint64_t extra : {0, 10, 50}) {
        auto info = inspect(cut(b.archive.bytes, b.archive.blocks_end + 12 + extra));
        ASSERT_TRUE(info.ok()) << info.error().to_string();
        EXPECT_EQ(info->blocks, 4u);
        EXPECT_EQ(info->reads, 1000u);
        EXPECT_EQ(info->names_bytes, b.sums.names);
        EXPECT_EQ(info->sequence_bytes, b.sums.sequence);
        EXPECT_EQ(info->quality_bytes, b.sums.quality);
        EXPECT_FALSE(info->whole_file_crc.has_value());
    }
}

// At q.offset + 5 the cut falls inside the last quality stream and that block still counts in
// full. At q.offset - 2 the block drops out of blocks and reads (3 and 750), yet its names and
// sequence lengths, read before the cut, stay in those sums.
TEST(Walk, cut_inside_the_last_block_counts_what_was_read) {
    const Built& b = real_archive();
    const StreamLoc& q = b.index.groups[3].streams[2];
    // Inside the quality bytes: the block still counts.
    auto inside = inspect(cut(b.archive.bytes, q.offset + 5));
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->blocks, 4u);
    EXPECT_EQ(inside->reads, 1000u);
    EXPECT_EQ(inside->quality_bytes, b.sums.quality);
    // Before its quality length: earlier blocks only, but the names and
    // sequence lengths of the cut block stay in the sums.
    auto before = inspect(cut(b.archive.bytes, q.offset - 2));
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->blocks, 3u);
    EXPECT_EQ(before->reads, 750u);
    EXPECT_EQ(before->names_bytes, b.sums.names);
    EXPECT_EQ(before->sequence_bytes, b.sums.sequence);
    EXPECT_EQ(before->quality_bytes, b.sums_without_last.quality);
}

// A payload whose fields the walk reads: digests, count, [flip bits, extra
// section], three length-prefixed streams.
Bytes walk_payload(uint32_t count, uint32_t n, uint32_t s, uint32_t q, bool reordered = false, uint32_t extra = 0) {
    // 24 bytes of 0xAB stand in the digest slot, then the u32 read count. A reordered payload adds
    // one flip bit per read, (count + 7) / 8 bytes (two for a count of 10), and a u32-prefixed
    // extra section. Then come the names, sequence and quality lengths, each followed by that many
    // bytes.
    Bytes p(24, 0xAB);
    test::put_u32(p, count);
    if (reordered) {
        p.insert(p.end(), (count + 7) / 8, 0xFF);
        test::put_u32(p, extra);
        p.insert(p.end(), extra, 0xEE);
    }
    for (uint32_t len : {n, s, q}) {
        test::put_u32(p, len);
        p.insert(p.end(), len, 0x11);
    }
    return p;
}

// The totals expected once the walk stops.
struct WalkCase {
    const char* name;
    std::function<Bytes()> archive;
    uint64_t reads, blocks, names, sequence, quality;
};

class WalkStops : public ::testing::TestWithParam<WalkCase> {};

// None of these archives has a footer, so the CRC is always absent and nothing is counted as
// encrypted.
TEST_P(WalkStops, where_a_frame_cannot_be_read) {
    const WalkCase& c = GetParam();
    auto info = inspect(c.archive());
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->reads, c.reads);
    EXPECT_EQ(info->blocks, c.blocks);
    EXPECT_EQ(info->names_bytes, c.names);
    EXPECT_EQ(info->sequence_bytes, c.sequence);
    EXPECT_EQ(info->quality_bytes, c.quality);
    EXPECT_FALSE(info->whole_file_crc.has_value());
    EXPECT_EQ(info->encrypted_bytes, 0u);
}

// Two frames, then `tail`, and no footer.
Bytes two_frames_then(const Bytes& tail, uint8_t flags = 0, bool reordered = false) {
    // The two frames hold 10 and 20 reads with stream lengths 5, 6, 7 and 1, 2, 3, which is where
    // the base totals 30, 2, 6, 8, 10 come from. Flag 0x20 first writes a 33-byte global reference
    // slice.
    test::ArchiveWriter w({.flags = flags});
    if (flags & 0x20) w.append_raw(test::framed_slice(Bytes(33, 5)));
    w.add_block(walk_payload(10, 5, 6, 7, reordered, 3), 10);
    w.add_block(walk_payload(20, 1, 2, 3, reordered, 0), 20);
    Bytes b = w.bytes();
    test::append(b, tail);
    return b;
}

// An end marker, the end of the input, bad magic and a stored length of 0x80000001 all stop the
// walk after two frames. A stored length of 0x80000000 is still walked and adds 5 reads and 1, 1,
// 1 bytes, as does a frame whose CRC is zero. In the reordered case the flip bytes and the 3-byte
// extra section are skipped and add nothing to the sums.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkStops,
    ::testing::Values(
        WalkCase{"end_marker", [] { return two_frames_then(test::block_end_marker()); }, 30, 2, 6, 8, 10},
        WalkCase{"end_of_input", [] { return two_frames_then({}); }, 30, 2, 6, 8, 10},
        WalkCase{"bad_magic", [] { return two_frames_then(Bytes(40, 'X')); }, 30, 2, 6, 8, 10},
        WalkCase{"oversized_length",
                 [] { return two_frames_then(test::block_frame(walk_payload(5, 1, 1, 1), {.stored_len = 0x80000001ull})); },
                 30, 2, 6, 8, 10},
        WalkCase{"largest_length_is_walked",
                 [] { return two_frames_then(test::block_frame(walk_payload(5, 1, 1, 1), {.stored_len = 0x80000000ull})); },
                 35, 3, 7, 9, 11},
        WalkCase{"bad_frame_crc_is_not_checked",
                 [] { return two_frames_then(test::block_frame(walk_payload(5, 1, 1, 1), {.stored_crc = 0})); }, 35, 3, 7,
                 9, 11},
        WalkCase{"global_reference_skipped", [] { return two_frames_then(test::block_end_marker(), 0x20); }, 30, 2, 6, 8,
                 10},
        WalkCase{"reordered_blocks_skip_flips_and_extra",
                 [] { return two_frames_then(test::block_end_marker(), 0x02, true); }, 30, 2, 6, 8, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// With flag 0x20, a single byte where the reference slice length should start ends the walk with
// no blocks, and the inspect still succeeds.
TEST(Walk, only_the_global_reference_length_cut_ends_the_walk_at_once) {
    test::ArchiveWriter w({.flags = 0x20});
    Bytes b = w.bytes();
    b.push_back(1);  // a partial slice length
    auto info = inspect(b);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->blocks, 0u);
}

// ---------------------------------------------------------------- encrypted

test::HeaderSpec encrypted_header() {
    // An encryption extension record together with required feature bit 0x2.
    test::HeaderSpec h;
    h.extensions = test::encryption_record({});
    h.required_features = 0x2;
    return h;
}

Bytes encrypted_archive(bool footer) {
    // Only the names slot is non-empty, and it spans all of the block's 100 or 150 stored bytes.
    test::ArchiveWriter w(encrypted_header());
    // The names slot of an encrypted archive spans the stored ciphertext.
    w.add_block(Bytes(100, 0), 4, {std::pair<uint32_t, uint32_t>{0, 100}, {0, 0}, {0, 0}});
    w.add_block(Bytes(150, 0), 6, {std::pair<uint32_t, uint32_t>{0, 150}, {0, 0}, {0, 0}});
    if (!footer) {
        Bytes b = w.bytes();
        test::append(b, test::block_end_marker());
        return b;
    }
    return w.finish({.tag = [](const Bytes&) { return std::array<uint8_t, 16>{}; }});
}

// encrypted_bytes is the sum of the names slots, 100 + 150 = 250, while the three stream sums stay
// zero; the reads add up as 4 + 6 = 10.
TEST(Encrypted, names_slots_give_the_ciphertext_size_and_stream_sums_stay_zero) {
    auto info = inspect(encrypted_archive(true));
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_TRUE(info->encrypted);
    EXPECT_EQ(info->encrypted_bytes, 250u);
    EXPECT_EQ(info->names_bytes, 0u);
    EXPECT_EQ(info->sequence_bytes, 0u);
    EXPECT_EQ(info->quality_bytes, 0u);
    EXPECT_EQ(info->reads, 10u);
    EXPECT_EQ(info->blocks, 2u);
    EXPECT_TRUE(info->whole_file_crc.has_value());
}

// The walk still finds both blocks, but it reports no ciphertext size and no CRC.
TEST(Encrypted, without_a_footer_the_walk_reads_stored_fields) {
    auto info = inspect(encrypted_archive(false));
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_TRUE(info->encrypted);
    EXPECT_EQ(info->blocks, 2u);
    EXPECT_EQ(info->encrypted_bytes, 0u);
    EXPECT_FALSE(info->whole_file_crc.has_value());
}

// 300 reads at 100 per block make three blocks; inspection reads the header and index without the
// passphrase.
TEST(Encrypted, real_encrypted_archive_is_readable_without_a_passphrase) {
    ArchiveOptions opts;
    opts.reads_per_block = 100;
    opts.passphrase = "secret";
    const std::vector<FastqRead> r(reads().begin(), reads().begin() + 300);
    auto info = inspect(test::build_archive(r, opts).bytes);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_TRUE(info->encrypted);
    EXPECT_EQ(info->required_features, 2u);
    EXPECT_EQ(info->reads, 300u);
    EXPECT_EQ(info->blocks, 3u);
}

// ---------------------------------------------------------------- reorder layout

struct ReorderArchive {
    Bytes bytes;
    // The read count plus four bytes past this offset is the shortest cut that inspects
    // successfully.
    uint64_t last_quality_slice = 0;  // offset of the last quality chunk's slice
};

// Flag 0x08 marks the reorder layout, and 0x20 adds a reference slice. A u64 read count follows,
// then the flip bitmap, permutation, name template and optional reference slices, then a u32 chunk
// count of 2 and six slices. The expected sums count the permutation, the reference and the 10-
// and 11-byte slices as sequence, the empty template with the 4- and 5-byte slices as names, and
// the 6- and 7-byte slices as quality; the 3-byte bitmap counts in none.
ReorderArchive reorder_archive(bool reference) {
    test::ArchiveWriter w({.flags = static_cast<uint8_t>(0x08 | (reference ? 0x20 : 0))});
    Bytes b = w.bytes();
    test::put_u64(b, 12345);
    // Each slice's payload repeats its own length as the byte value.
    auto slice = [&](size_t len) { test::append(b, test::framed_slice(Bytes(len, static_cast<uint8_t>(len)))); };
    slice(3);  // flip bitmap
    slice(5);  // permutation
    slice(0);  // name template
    if (reference) slice(7);
    test::put_u32(b, 2);
    slice(10);
    slice(11);
    slice(4);
    slice(6);
    slice(5);
    ReorderArchive out;
    out.last_quality_slice = b.size();
    slice(7);
    out.bytes = b;
    return out;
}

TEST(Reorder, section_lengths_are_summed_and_the_digest_is_never_read) {
    for (bool reference : {false, true}) {
        const ReorderArchive a = reorder_archive(reference);
        auto info = inspect(a.bytes);
        ASSERT_TRUE(info.ok()) << info.error().to_string();
        EXPECT_EQ(info->reads, 12345u);
        EXPECT_EQ(info->blocks, 2u);
        EXPECT_EQ(info->sequence_bytes, 5u + (reference ? 7u : 0u) + 21u);
        EXPECT_EQ(info->names_bytes, 0u + 9u);
        EXPECT_EQ(info->quality_bytes, 13u);
        EXPECT_FALSE(info->whole_file_crc.has_value());
    }
}

// 25 is the header length of this archive. Every cut before the first four bytes of the last
// quality slice fails with an Io error; from there on, the rest of that slice is skipped without
// error and the quality sum stays 13.
TEST(Reorder, truncated_sections_fail_until_the_last_quality_length_is_read) {
    const ReorderArchive a = reorder_archive(true);
    const uint64_t header_len = 25;
    for (uint64_t len = header_len; len <= a.bytes.size(); ++len) {
        auto info = inspect(cut(a.bytes, len));
        if (len < a.last_quality_slice + 4) {
            ASSERT_FALSE(info.ok()) << len;
            EXPECT_EQ(info.error().kind(), ErrorKind::Io);
            EXPECT_EQ(info.error().to_string(), "failed to fill whole buffer") << len;
        } else {
            // A slice cut inside its CRC or payload is skipped quietly.
            ASSERT_TRUE(info.ok()) << len;
            EXPECT_EQ(info->quality_bytes, 13u);
        }
    }
}

// ---------------------------------------------------------------- fuzz

TEST(Fuzz, truncation_past_the_header_always_succeeds_and_flips_never_crash) {
    // Cut lengths advance by 1 to 61 bytes. Below 21 bytes the result is Truncated, short of the
    // full header it is an Io error, and past the header every cut succeeds. Each flip XORs in a
    // value from 1 to 255, so the chosen byte always changes; flips past the header must still
    // inspect successfully.
    ArchiveOptions opts;
    opts.reads_per_block = 60;
    const std::vector<FastqRead> r(reads().begin(), reads().begin() + 180);
    const BuiltArchive a = test::build_archive(r, opts);
    std::mt19937_64 rng(77);
    for (uint64_t len = 0; len < a.bytes.size(); len += 1 + rng() % 61) {
        auto info = inspect(cut(a.bytes, len));
        if (len < 21) {
            EXPECT_EQ(info.error().kind(), ErrorKind::Truncated);
        } else if (len < a.header_len) {
            EXPECT_EQ(info.error().kind(), ErrorKind::Io);
        } else {
            EXPECT_TRUE(info.ok()) << len;
        }
    }
    for (int i = 0; i < 300; ++i) {
        Bytes b = a.bytes;
        for (int j = 0, n = 1 + static_cast<int>(rng() % 4); j < n; ++j) {
            b[a.header_len + rng() % (b.size() - a.header_len)] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        EXPECT_TRUE(inspect(b).ok());
    }
    // On the reorder layout a flipped byte may cause a failure, so the result is ignored and the
    // run only has to end without crashing.
    const ReorderArchive ro = reorder_archive(true);
    for (int i = 0; i < 300; ++i) {
        Bytes b = ro.bytes;
        b[25 + rng() % (b.size() - 25)] ^= static_cast<uint8_t>(1 + rng() % 255);
        (void)inspect(b);
    }
}

}  // namespace
}  // namespace zelk
