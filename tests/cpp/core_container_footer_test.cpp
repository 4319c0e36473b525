/*
 * Checks how the footer index is read, parsed, rebuilt and queried. footer_of wraps an archive in
 * a ReaderBox of a chosen reader form and calls read_footer. ArchiveWriter builds the archives and
 * supplies the expected offsets. build_index turns a Footer into an Index, which stream_ranges and
 * check_stream_crc then query. The refusal cases pin the error kind and exact text for damaged
 * trailers, body sizes, CRCs and out-of-range offsets. parse_footer is also tested directly
 * against a fixed footer offset of 1000.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/container/crc.h"
#include "core/container/footer.h"
#include "core/container/frame.h"
#include "core/container/header.h"
#include "core_container_readers.h"
#include "support/archive_writer.h"

namespace {

using namespace zelk;
using namespace zelk::test;


// The ReaderBox keeps the reader alive for the call. has_tag tells read_footer to expect a 16-byte
// tag in the body.
ArchiveResult<Footer> footer_of(Form f, const Bytes& file, bool has_tag = false) {
    ReaderBox box(f, file);
    return read_footer(*box.seekable(), has_tag);
}

// Three blocks whose payload holds three streams back to back.
struct Sample {
    ArchiveWriter writer;
    std::vector<Bytes> payloads;
};

// Block i holds streams of 10+i, 20+3i and 5 bytes back to back. Block 1, for example, has 11
// bytes at 0, 23 at 11 and 5 at 34, for a 39-byte payload. Read counts 100, 101 and 102 give a
// total of 303.
Sample sample_archive() {
    Sample s{ArchiveWriter(HeaderSpec{}), {}};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t a = 10 + i, b = 20 + 3 * i, c = 5;
        Bytes p = pattern(a + b + c, i);
        s.writer.add_block(p, 100 + i, {{{0, a}, {a, b}, {a + b, c}}});
        s.payloads.push_back(p);
    }
    return s;
}

// --------------------------------------------------------------- round trip

TEST(Footer, written_index_reads_back_on_every_seekable_source) {
    Sample s = sample_archive();
    const Bytes file = s.writer.finish();
    const uint64_t fo = s.writer.footer_offset();
    for (Form f : kSeekableForms) {
        SCOPED_TRACE(form_name(f));
        auto r = footer_of(f, file);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const Footer& ft = *r;
        ASSERT_EQ(ft.groups.size(), 3u);
        ASSERT_EQ(ft.streams.size(), 3u);
        EXPECT_EQ(ft.total_reads, 303u);
        EXPECT_FALSE(ft.has_tag);
        EXPECT_EQ(ft.tag, (std::array<uint8_t, 16>{}));
        // A 4-byte group count, 60 bytes per entry and 8 more bytes come before the stored
        // whole-file CRC. With 3 groups that field sits at fo + 192, and the CRC covers every byte
        // before it.
        EXPECT_EQ(ft.whole_file_crc_offset, fo + 4 + 60 * 3 + 8);
        EXPECT_EQ(ft.whole_file_crc, crc32c(file.data(), ft.whole_file_crc_offset));
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(ft.groups[j].block_offset, s.writer.entries()[j].block_offset);
            EXPECT_EQ(ft.groups[j].read_count, 100 + j);
        }
        const Index idx = build_index(ft);
        ASSERT_EQ(idx.groups.size(), 3u);
        EXPECT_EQ(idx.total_reads, 303u);
        EXPECT_EQ(idx.whole_file_crc, ft.whole_file_crc);
        // Each stream's range names exactly its bytes, and their CRCs check out.
        for (StreamKind k : {StreamKind::Names, StreamKind::Sequence, StreamKind::Quality}) {
            // Groups are requested in the order 2, 0, 1. Ranges come back in request order, so
            // index i maps to the group at position i of that order.
            auto ranges = stream_ranges(idx.groups, {2, 0, 1}, k);
            ASSERT_TRUE(ranges.ok());
            ASSERT_EQ(ranges->size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                const uint64_t g = std::array<uint64_t, 3>{2, 0, 1}[i];
                const auto [lo, hi] = (*ranges)[i];
                // Every stream range must end at or before the footer.
                ASSERT_LE(hi, fo);
                auto ok = check_stream_crc(idx.groups, g, k, file.data() + lo, hi - lo);
                EXPECT_TRUE(ok.ok()) << ok.error().to_string();
            }
        }
        // The first bytes of the names stream are the first payload bytes.
        EXPECT_EQ(idx.groups[1].streams[0].offset, idx.groups[1].block_offset + 16);
    }
}

TEST(Footer, index_points_at_the_frames_of_a_whole_archive) {
    // Header with labels, a global-reference slice, blocks, marker, footer:
    // read front to back, then again through the index.
    HeaderSpec h;
    // Flags 0x20 together with the slice appended before the blocks. read_header is then expected
    // to report a global reference.
    h.flags = 0x20;
    h.group_size = 2;
    h.extensions = member_labels_record({"R1", "R2"});
    ArchiveWriter w(h);
    const Bytes ref = pattern(3000, 77);
    w.append_raw(framed_slice(ref));
    std::vector<Bytes> payloads;
    for (uint32_t i = 0; i < 4; ++i) {
        // Payloads of 500, 4500, 8500 and 12500 bytes with read counts 0 to 3, so total_reads is
        // 6.
        payloads.push_back(pattern(500 + 4000 * i, 10 + i));
        w.add_block(payloads.back(), i, {{{0, 100}, {100, 200}, {300, 200}}});
    }
    const Bytes file = w.finish();
    for (Form f : kSeekableForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, file);
        SeekableReader& src = *box.seekable();
        auto hdr = read_header(src);
        ASSERT_TRUE(hdr.ok()) << hdr.error().to_string();
        EXPECT_EQ(hdr->extensions.member_labels, (std::vector<std::string>{"R1", "R2"}));
        ASSERT_TRUE(hdr->has_global_reference());
        auto got_ref = read_framed_slice(src, "plain-layout global reference");
        ASSERT_TRUE(got_ref.ok());
        EXPECT_EQ(*got_ref, ref);
        for (size_t i = 0;; ++i) {
            auto fr = read_block_frame(src, i);
            ASSERT_TRUE(fr.ok()) << fr.error().to_string();
            if (!fr->has_value()) {
                EXPECT_EQ(i, payloads.size());
                break;
            }
            EXPECT_EQ(**fr, payloads[i]);
        }
        auto ft = read_footer(src, false);
        ASSERT_TRUE(ft.ok()) << ft.error().to_string();
        EXPECT_EQ(ft->total_reads, 0u + 1 + 2 + 3);
        const Index idx = build_index(*ft);
        // The loop walks groups from last to first and seeks to each block offset. Every read then
        // starts from the index rather than from where the previous read stopped.
        for (size_t g = idx.groups.size(); g-- > 0;) {
            ASSERT_TRUE(src.seek_absolute(idx.groups[g].block_offset).ok());
            auto fr = read_block_frame(src, g);
            ASSERT_TRUE(fr.ok() && fr->has_value());
            EXPECT_EQ(**fr, payloads[g]);
            auto seq = stream_ranges(idx.groups, {g}, StreamKind::Sequence);
            ASSERT_TRUE(seq.ok());
            // The sequence stream is declared at {100, 200} in the payload, so it starts 16 + 100
            // bytes into the block.
            EXPECT_EQ((*seq)[0].first, idx.groups[g].block_offset + 16 + 100);
            EXPECT_TRUE(check_stream_crc(idx.groups, g, StreamKind::Sequence, payloads[g].data() + 100, 200).ok());
        }
    }
}

TEST(Footer, serialize_reproduces_stored_body_prefix) {
    Sample s = sample_archive();
    const Bytes file = s.writer.finish();
    auto r = footer_of(Form::Bytes, file);
    ASSERT_TRUE(r.ok());
    // 196 bytes: the 4-byte count, 180 bytes of entries, 8 bytes, and the 4-byte whole-file CRC.
    // Only the final 4-byte footer CRC is left out.
    const Bytes ser = serialize_footer(*r);
    ASSERT_EQ(ser.size(), 60u * 3 + 16);
    EXPECT_TRUE(std::equal(ser.begin(), ser.end(), file.begin() + s.writer.footer_offset()));
}

TEST(Footer, tagged_footer_carries_its_tag) {
    Sample s = sample_archive();
    FinishSpec fs;
    Bytes seen_prefix;
    // The tag callback receives the serialized prefix and returns bytes 0xA0 to 0xAF. The test
    // later checks that serialize_footer reproduces that prefix, so the tag covers exactly what
    // serialization produces.
    fs.tag = [&](const Bytes& prefix) {
        seen_prefix = prefix;
        std::array<uint8_t, 16> t;
        for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
        return t;
    };
    const Bytes file = s.writer.finish(fs);
    auto r = footer_of(Form::BufferedFile, file, true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->has_tag);
    EXPECT_EQ(r->tag[0], 0xA0);
    EXPECT_EQ(r->tag[15], 0xAF);
    // The offset is the same fo + 192 as untagged, so the tag does not sit before the whole-file
    // CRC field.
    EXPECT_EQ(r->whole_file_crc_offset, s.writer.footer_offset() + 4 + 180 + 8);
    EXPECT_EQ(serialize_footer(*r), seen_prefix);
    // The same body read as untagged: the CRC still closes it, the size does not fit.
    auto plain = footer_of(Form::Bytes, file, false);
    ASSERT_FALSE(plain.ok());
    expect_error(plain.error(), ErrorKind::Malformed, "malformed zelk block: footer size does not match its row-group count");
}

TEST(Footer, smallest_valid_footers) {
    for (bool tagged : {false, true}) {
        SCOPED_TRACE(tagged);
        ArchiveWriter w;
        FinishSpec fs;
        fs.end_marker = false;
        if (tagged) fs.tag = [](const Bytes&) { return std::array<uint8_t, 16>{}; };
        const Bytes file = w.finish(fs);
        // A 25-byte header, a 20-byte body (36 with a tag) and a 12-byte trailer, with no end
        // marker and no groups.
        ASSERT_EQ(file.size(), 25u + (tagged ? 36 : 20) + 12);
        for (Form f : kSeekableForms) {
            auto r = footer_of(f, file, tagged);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_TRUE(r->groups.empty());
            // 25 + 4 + 8 = 37, so the whole-file CRC covers the header, the count and the 8-byte
            // field.
            EXPECT_EQ(r->whole_file_crc_offset, 25u + 12);
            EXPECT_EQ(r->whole_file_crc, crc32c(file.data(), 37));
        }
    }
}

// --------------------------------------------------------------- trailer checks

TEST(Footer, trailer_refusals) {
    struct Case {
        const char* name;
        Bytes file;
        bool has_tag;
        ErrorKind kind;
        std::string message;
    };
    std::vector<Case> cases;
    const std::string offset_range = "malformed zelk block: footer offset out of range";
    {
        // 36 bytes is below the 37-byte minimum of a 25-byte header plus the 12-byte trailer, so
        // the result is Truncated rather than Malformed.
        Bytes f(24, 0);
        append(f, trailer(25));
        cases.push_back({"thirty_six_bytes", f, false, ErrorKind::Truncated, "truncated zelk stream"});
    }
    {
        // 37 bytes with offset 25 leaves 0 bytes between the offset and the trailer, which is
        // refused as out of range.
        Bytes f(25, 0);
        append(f, trailer(25));  // 37 bytes: no room for a 20-byte body
        cases.push_back({"thirty_seven_bytes", f, false, ErrorKind::Malformed, offset_range});
    }
    ArchiveWriter w;
    FinishSpec ok;
    ok.end_marker = false;
    const Bytes good = w.finish(ok);  // 57 bytes, body at 25
    {
        FinishSpec fs = ok;
        fs.trailer_magic = {'Z', 'E', 'L', 'B'};
        cases.push_back({"missing_trailer_magic", w.finish(fs), false, ErrorKind::Malformed,
                         "malformed zelk block: missing footer trailer magic"});
    }
    // 24 falls below the header end, and 0 likewise. 26 leaves a 19-byte body. The values near
    // 2^64 and 2^63 would wrap if added to a size. All must be refused with the same out-of-range
    // text.
    for (uint64_t off : {uint64_t{24}, uint64_t{0}, uint64_t{26}, ~uint64_t{0} - 7, ~uint64_t{0}, uint64_t{1} << 63}) {
        FinishSpec fs = ok;
        fs.footer_offset = off;
        cases.push_back({"footer_offset_out_of_range", w.finish(fs), false, ErrorKind::Malformed, offset_range});
    }
    // A sound 20-byte untagged body read with has_tag is smaller than the 36 bytes a tagged body
    // needs.
    cases.push_back({"untagged_body_too_small_for_tag", good, true, ErrorKind::Malformed, offset_range});
    for (const Case& c : cases) {
        for (Form f : kSeekableForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + form_name(f));
            auto r = footer_of(f, c.file, c.has_tag);
            ASSERT_FALSE(r.ok());
            expect_error(r.error(), c.kind, c.message);
        }
    }
}

TEST(Footer, truncated_archive_at_every_length_fails_cleanly) {
    Sample s = sample_archive();
    const Bytes file = s.writer.finish();
    // Every prefix of the sample archive, alternating between two in-memory forms. Prefixes under
    // 37 bytes must be Truncated; longer ones must be Malformed.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto r = footer_of(cut % 2 ? Form::Bytes : Form::BufferedBytes, Bytes(file.begin(), file.begin() + cut));
        ASSERT_FALSE(r.ok());
        if (cut < 37) EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);
        else EXPECT_EQ(r.error().kind(), ErrorKind::Malformed) << r.error().to_string();
    }
}

TEST(Footer, seeded_byte_flips_in_footer_and_trailer_are_caught) {
    Sample s = sample_archive();
    const Bytes file = s.writer.finish();
    const size_t fo = s.writer.footer_offset();
    std::mt19937 rng(99);
    for (int iter = 0; iter < 1500; ++iter) {
        Bytes b = file;
        // Flips fall only between the footer offset and the end of the file, on the footer body
        // and trailer.
        const size_t at = fo + rng() % (file.size() - fo);
        b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        auto r = footer_of(Form::Bytes, b);
        EXPECT_FALSE(r.ok()) << "flip at " << at;
    }
}

TEST(Footer, io_errors_are_reported_with_os_text) {
    // A pipe cannot seek: the length query fails with the OS error.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader wraps the read end of a pipe. The expected text is the OS message for a failed
    // seek, with errno 29.
    BufferedSource src(ArchiveSource::from_fd(fds[0]));
    auto r = read_footer(src, false);
    ::close(fds[1]);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::Io, "Illegal seek (os error 29)");
}

// --------------------------------------------------------------- body checks

// A body at a given footer offset, with its entries and a correct CRC.
Bytes body(const std::vector<FooterEntry>& e, std::optional<uint32_t> n = std::nullopt, bool flip_crc = false) {
    // Builds the entries with total_reads 7 and whole-file CRC 0x1234 (checked in
    // body_edges_that_pass), optionally overrides the stored group count with n, and closes the
    // body with its CRC, spoiled on request.
    return close_footer(footer_prefix(e, 7, 0x1234, n), std::nullopt, flip_crc);
}

// read_count defaults to 1; stream slots are {offset, length, crc}.
FooterEntry entry(uint64_t block, std::array<StreamSlot, 3> s) {
    FooterEntry e;
    e.block_offset = block;
    e.read_count = 1;
    e.streams = s;
    return e;
}

TEST(Footer, body_refusals_in_check_order) {
    const uint64_t fo = 1000;
    struct Case {
        const char* name;
        Bytes body;
        ErrorKind kind;
        std::string message;
    };
    const std::string loc_range = "malformed zelk block: footer stream location out of range";
    const std::string grp_range = "malformed zelk block: footer row-group offset out of range";
    std::vector<Case> cases;
    // 19 bytes is one short of the 20-byte body of a footer with no groups.
    cases.push_back({"nineteen_bytes", Bytes(19, 0), ErrorKind::Malformed, "malformed zelk block: footer body too short"});
    cases.push_back({"crc_mismatch", body({}, std::nullopt, true), ErrorKind::CrcMismatch,
                     "corrupted zelk data: footer (crc mismatch)"});
    // A count of 3 over an empty body with a bad CRC reports the CRC, so the CRC is checked before
    // the count.
    cases.push_back({"crc_reported_before_count", body({}, 3, true), ErrorKind::CrcMismatch,
                     "corrupted zelk data: footer (crc mismatch)"});
    // A count of 1 would need 80 bytes but the body holds 20.
    cases.push_back({"count_disagrees_with_size", body({}, 1), ErrorKind::Malformed,
                     "malformed zelk block: footer size does not match its row-group count"});
    // A count of 0xFFFFFFFF is refused by the size check, like any other mismatch.
    cases.push_back({"huge_count", body({}, 0xFFFFFFFFu), ErrorKind::Malformed,
                     "malformed zelk block: footer size does not match its row-group count"});
    // Block offset 24 lies below the 25-byte header. The next case shows an offset equal to the
    // footer offset is refused too.
    cases.push_back({"block_offset_below_header", body({entry(24, {{{30, 0, 0}, {30, 0, 0}, {30, 0, 0}}})}),
                     ErrorKind::Malformed, grp_range});
    cases.push_back({"block_offset_at_footer", body({entry(fo, {{{fo, 0, 0}, {fo, 0, 0}, {fo, 0, 0}}})}),
                     ErrorKind::Malformed, grp_range});
    // A stream may not start before its own block.
    cases.push_back({"stream_before_block", body({entry(100, {{{99, 1, 0}, {100, 0, 0}, {100, 0, 0}}})}),
                     ErrorKind::Malformed, loc_range});
    // fo - 9 + 10 ends one byte past the footer offset.
    cases.push_back({"stream_one_past_footer", body({entry(100, {{{100, 0, 0}, {100, 0, 0}, {fo - 9, 10, 0}}})}),
                     ErrorKind::Malformed, loc_range});
    // ~0 - 3 + 4 wraps past 2^64 and is given its own overflow message instead of a range check on
    // the wrapped value.
    cases.push_back({"stream_offset_overflow",
                     body({entry(100, {{{100, 0, 0}, {~uint64_t{0} - 3, 4, 0}, {100, 0, 0}}})}), ErrorKind::Malformed,
                     "malformed zelk block: footer stream offset overflow"});
    // The first group is sound. The second group's quality stream starts at fo with length 1, so
    // groups after the first are checked as well.
    cases.push_back({"second_group_checked_too",
                     body({entry(100, {{{100, 1, 0}, {101, 1, 0}, {102, 1, 0}}}),
                           entry(200, {{{200, 1, 0}, {201, 1, 0}, {fo, 1, 0}}})}),
                     ErrorKind::Malformed, loc_range});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_footer(c.body.data(), c.body.size(), fo, false);
        ASSERT_FALSE(r.ok());
        expect_error(r.error(), c.kind, c.message);
    }
}

TEST(Footer, body_edges_that_pass) {
    const uint64_t fo = 1000;
    // A stream ending exactly at the footer; an empty stream at the footer
    // offset; groups out of order and overlapping; read counts unchecked.
    std::vector<FooterEntry> e = {entry(500, {{{500, 10, 1}, {fo, 0, 0}, {fo - 10, 10, 2}}}),
                                  entry(25, {{{25, 600, 3}, {26, 1, 4}, {25, 0, 0}}})};
    e[1].read_count = 0xFFFFFFFFu;
    const Bytes b = body(e);
    auto r = parse_footer(b.data(), b.size(), fo, false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->groups.size(), 2u);
    EXPECT_EQ(r->groups[0].block_offset, 500u);
    EXPECT_EQ(r->streams[0][2].offset, fo - 10);
    EXPECT_EQ(r->streams[1][0].length, 600u);
    EXPECT_EQ(r->total_reads, 7u);  // not compared with the read counts
    EXPECT_EQ(r->whole_file_crc, 0x1234u);
    // The body is 4 + 120 + 8 + 4 + 4 = 140 bytes, so the whole-file CRC field sits at fo + 132.
    EXPECT_EQ(r->whole_file_crc_offset, fo + b.size() - 8);
    // Serialization reproduces the body without its final 4-byte CRC.
    EXPECT_EQ(serialize_footer(*r), Bytes(b.begin(), b.end() - 4));
}

// --------------------------------------------------------------- index queries

TEST(Index, stream_ranges_and_crc_checks) {
    // Group g sits at 100(g+1). Stream k starts 16 + 10k bytes in, with length 5 + k, and stores
    // the CRC of data's first 5 + k bytes.
    std::vector<RowGroup> groups(4);
    const Bytes data = pattern(40, 1);
    for (size_t g = 0; g < 4; ++g) {
        groups[g].block_offset = 100 * (g + 1);
        for (size_t k = 0; k < 3; ++k)
            groups[g].streams[k] = StreamLoc{groups[g].block_offset + 16 + 10 * k, static_cast<uint32_t>(5 + k),
                                             crc32c(data.data(), 5 + k)};
    }
    // Group 2's sequence stream becomes empty with stored CRC 0.
    groups[2].streams[1] = StreamLoc{300, 0, 0};

    auto none = stream_ranges(groups, {}, StreamKind::Names);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // A repeated group index gives a repeated range. Group 0's quality stream is [100+16+20, +7) =
    // [136, 143).
    auto twice = stream_ranges(groups, {0, 0}, StreamKind::Quality);
    ASSERT_TRUE(twice.ok());
    ASSERT_EQ(twice->size(), 2u);
    EXPECT_EQ((*twice)[0], (std::pair<uint64_t, uint64_t>{136, 143}));
    EXPECT_EQ((*twice)[1], (*twice)[0]);

    // Only 4 groups exist, so index 4 is refused even though index 1 is valid.
    auto bad = stream_ranges(groups, {1, 4}, StreamKind::Names);
    ASSERT_FALSE(bad.ok());
    expect_error(bad.error(), ErrorKind::Malformed, "malformed zelk block: row-group index out of range");

    EXPECT_TRUE(check_stream_crc(groups, 3, StreamKind::Sequence, data.data(), 6).ok());
    EXPECT_TRUE(check_stream_crc(groups, 2, StreamKind::Sequence, nullptr, 0).ok());  // empty, stored crc 0
    // The stored CRC covers 6 bytes, so passing 5 bytes mismatches. The message names the group
    // number and the stream kind.
    auto mism = check_stream_crc(groups, 3, StreamKind::Sequence, data.data(), 5);
    ASSERT_FALSE(mism.ok());
    expect_error(mism.error(), ErrorKind::CrcMismatch, "corrupted zelk data: row group 3 Sequence stream (crc mismatch)");
    // The right length but shifted data.
    auto names = check_stream_crc(groups, 0, StreamKind::Names, data.data() + 1, 5);
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().to_string(), "corrupted zelk data: row group 0 Names stream (crc mismatch)");
    // Zero bytes checked against the stored CRC of 7 bytes.
    auto qual = check_stream_crc(groups, 1, StreamKind::Quality, data.data(), 0);
    ASSERT_FALSE(qual.ok());
    EXPECT_EQ(qual.error().to_string(), "corrupted zelk data: row group 1 Quality stream (crc mismatch)");
    auto range = check_stream_crc(groups, 4, StreamKind::Names, data.data(), 5);
    ASSERT_FALSE(range.ok());
    expect_error(range.error(), ErrorKind::Malformed, "malformed zelk block: row-group index out of range");
}

}  // namespace
