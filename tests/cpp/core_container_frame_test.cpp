/*
 * Checks the block-frame and framed-slice readers against every reader form that ReaderBox offers.
 * A block frame is a 16-byte head (4-byte magic, 8-byte length, 4-byte CRC) and its payload. A run
 * of frames ends at a 12-byte end marker or quietly when the input stops inside or before a magic.
 * A framed slice has an 8-byte head of length and CRC. Damage, truncation, OS errors and EINTR
 * must each give an exact error kind and text. skip_framed_slice must advance past one slice
 * without checking it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/container/frame.h"
#include "core/container/header.h"
#include "core_container_readers.h"
#include "support/archive_writer.h"

namespace {

using namespace zelk;
using namespace zelk::test;


// --------------------------------------------------------------- block frames

TEST(BlockFrame, frames_then_marker_round_trip_on_every_reader) {
    // Sizes around the 8 KiB buffer and the growth steps.
    const std::vector<size_t> sizes = {1, 100, 8191, 8192, 8193, 20000, 70001};
    Bytes bytes;
    for (size_t i = 0; i < sizes.size(); ++i) append(bytes, block_frame(pattern(sizes[i], static_cast<uint32_t>(i))));
    append(bytes, block_end_marker());
    bytes.push_back(0x77);  // what follows the marker is not read
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, bytes);
        for (size_t i = 0; i < sizes.size(); ++i) {
            auto r = read_block_frame(box.reader(), i);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ(**r, pattern(sizes[i], static_cast<uint32_t>(i)));
        }
        auto end = read_block_frame(box.reader(), sizes.size());
        ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end->has_value());
        // The byte after the marker is still readable, so the reader consumed exactly the marker
        // and nothing more.
        uint8_t next;
        ASSERT_TRUE(box.reader().read_exact(&next, 1).ok());
        EXPECT_EQ(next, 0x77);
    }
}

TEST(BlockFrame, end_of_blocks_without_marker) {
    // Empty input, and 1 to 3 bytes of a magic, end the blocks quietly.
    for (size_t n = 0; n <= 3; ++n) {
        for (Form f : kAllForms) {
            SCOPED_TRACE(std::to_string(n) + " / " + form_name(f));
            ReaderBox box(f, Bytes(BLOCK_MAGIC.begin(), BLOCK_MAGIC.begin() + n));
            auto r = read_block_frame(box.reader(), 0);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_FALSE(r->has_value());
        }
    }
}

// A stream form whose input ends right after the header; the first read_block_frame reports the
// end of the blocks with no error.
TEST(BlockFrame, input_ending_right_after_header_ends_blocks) {
    Bytes bytes = build_header(HeaderSpec{});
    ReaderBox box(Form::Stream, bytes);
    ASSERT_TRUE(read_header(box.reader()).ok());
    auto r = read_block_frame(box.reader(), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

struct BadFrame {
    const char* name;
    Bytes bytes;
    // Index passed to read_block_frame; it appears in the CRC messages, as block 3 or block 12
    // below.
    uint64_t index;
    ErrorKind kind;
    std::string message;
};

std::vector<BadFrame> bad_frames() {
    const std::string truncated = "truncated zelk stream";
    std::vector<BadFrame> v;
    const Bytes payload = pattern(50, 3);
    const Bytes good = block_frame(payload);
    {
        Bytes b(BLOCK_MAGIC.begin(), BLOCK_MAGIC.end());
        b.resize(9, 0);  // "ZELB" and 5 bytes of length
        // Once the full magic has been read, a short length gives Truncated rather than an end of
        // blocks.
        v.push_back({"magic_then_five_bytes", b, 0, ErrorKind::Truncated, truncated});
    }
    {
        FrameSpec s;
        s.magic = {'Z', 'E', 'L', 'F'};
        // A wrong magic is reported as a CRC mismatch tagged "bad sync marker", with the block
        // index.
        v.push_back({"bad_sync_marker", block_frame(payload, s), 3, ErrorKind::CrcMismatch,
                     "corrupted zelk data: block 3 (bad sync marker) (crc mismatch)"});
    }
    {
        FrameSpec s;
        // One above the accepted bound 0x80000000.
        s.stored_len = 0x80000001ull;
        v.push_back({"length_over_maximum", block_frame(payload, s), 0, ErrorKind::Malformed,
                     "malformed zelk block: block payload length exceeds the maximum"});
    }
    {
        FrameSpec s;
        s.stored_len = ~0ull;
        v.push_back({"length_u64_max", block_frame(payload, s), 0, ErrorKind::Malformed,
                     "malformed zelk block: block payload length exceeds the maximum"});
    }
    {
        FrameSpec s;
        s.stored_len = 0x80000000ull;  // accepted bound; the input holds 50 bytes
        v.push_back({"two_gib_declared_on_small_input", block_frame(payload, s), 0, ErrorKind::Truncated, truncated});
    }
    // 14 bytes holds the magic, the length and 2 of the 4 CRC bytes.
    v.push_back({"crc_field_cut", Bytes(good.begin(), good.begin() + 14), 0, ErrorKind::Truncated, truncated});
    v.push_back({"payload_one_byte_short", Bytes(good.begin(), good.end() - 1), 0, ErrorKind::Truncated, truncated});
    {
        Bytes b = good;
        // Payload byte 7, after the 16-byte head.
        b[16 + 7] ^= 0x10;
        v.push_back({"flipped_payload_byte", b, 0, ErrorKind::CrcMismatch, "corrupted zelk data: block 0 (crc mismatch)"});
    }
    {
        FrameSpec s;
        // A stored CRC one off from the payload's real CRC.
        s.stored_crc = crc_of(payload) + 1;
        v.push_back({"wrong_stored_crc", block_frame(payload, s), 12, ErrorKind::CrcMismatch,
                     "corrupted zelk data: block 12 (crc mismatch)"});
    }
    return v;
}

TEST(BlockFrame, damaged_frames_report_exact_kind_and_text) {
    for (const BadFrame& c : bad_frames()) {
        for (Form f : kAllForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + form_name(f));
            ReaderBox box(f, c.bytes);
            auto r = read_block_frame(box.reader(), c.index);
            ASSERT_FALSE(r.ok());
            expect_error(r.error(), c.kind, c.message);
        }
    }
}

TEST(BlockFrame, maximum_length_is_accepted_as_a_bound) {
    // 0x80000000 passes the bound check and only fails for want of bytes,
    // after asking the input for no more than a small first chunk.
    FrameSpec s;
    s.stored_len = MAX_FRAME_LEN;
    const Bytes bytes = block_frame(Bytes(100, 1), s);
    SliceReader slice(bytes.data(), bytes.size());
    // The test reads max_cap from this wrapper as the largest request it passed on.
    CapRecorder rec(slice);
    auto r = read_block_frame(rec, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);
    // A declared length of 2 GiB must not lead to a request above 16384 bytes.
    EXPECT_LE(rec.max_cap(), 16384u);
}

TEST(BlockFrame, io_error_before_magic_is_io_and_after_it_truncated) {
    const Bytes bytes = block_frame(pattern(5000, 9));
    for (size_t fail_at : {size_t{0}, size_t{2}, size_t{4}, size_t{10}, size_t{14}, size_t{16}, size_t{3000}}) {
        SCOPED_TRACE(fail_at);
        // The stream fails with EIO once fail_at bytes have been read.
        MemStream s(bytes, SIZE_MAX, 0, fail_at, EIO);
        StreamReader r(s);
        auto out = read_block_frame(r, 0);
        ASSERT_FALSE(out.ok());
        // A failure inside the 4 magic bytes keeps the OS error. From byte 4 on, the same failure
        // becomes Truncated and the OS text is lost.
        if (fail_at < 4)
            expect_error(out.error(), ErrorKind::Io, "Input/output error (os error 5)");
        else
            expect_error(out.error(), ErrorKind::Truncated, "truncated zelk stream");
    }
}

TEST(BlockFrame, interrupted_reads_are_retried_silently) {
    const Bytes payload = pattern(30000, 4);
    Bytes bytes = block_frame(payload);
    append(bytes, block_end_marker());
    MemStream s(bytes, 7, 2);  // every second call is EINTR, 7 bytes per read
    StreamReader r(s);
    auto out = read_block_frame(r, 0);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(out->has_value());
    // The 30000-byte payload arrives 7 bytes per read with EINTRs in between, and must come back
    // whole.
    EXPECT_EQ(**out, payload);
    auto end = read_block_frame(r, 1);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
}

// A small plain archive read sequentially, cut at every length: each prefix
// either reads cleanly up to an end of the blocks or fails with the kind the
// cut position calls for.
TEST(BlockFrame, truncated_archive_at_every_offset) {
    HeaderSpec h;
    h.extensions = member_labels_record({"R1"});
    ArchiveWriter w(h);
    const std::vector<Bytes> payloads = {pattern(40, 1), pattern(1, 2), pattern(300, 3)};
    std::vector<uint64_t> starts;
    for (const Bytes& p : payloads) {
        starts.push_back(w.size());
        w.add_block(p, 1);
    }
    const uint64_t marker = w.size();
    Bytes full = w.bytes();
    append(full, block_end_marker());
    const uint64_t header_len = header_len_of(h);

    // Cuts alternate between a trickling stream and a buffered slice.
    for (size_t cut = header_len; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        ReaderBox box(cut % 2 ? Form::TrickleStream : Form::BufferedBytes, Bytes(full.begin(), full.begin() + cut));
        ASSERT_TRUE(read_header(box.reader()).ok());
        size_t blocks = 0;
        for (;; ++blocks) {
            auto r = read_block_frame(box.reader(), blocks);
            // After the last block, the expected span is the 12-byte end marker.
            const uint64_t start = blocks < starts.size() ? starts[blocks] : marker;
            const uint64_t end = blocks < starts.size() ? start + 16 + payloads[blocks].size() : marker + 12;
            // For a 40-byte first frame starting at s: cuts s to s+3 end quietly, s+4 to s+55 give
            // Truncated, and s+56 or more read it.
            if (cut >= end) {
                ASSERT_TRUE(r.ok()) << r.error().to_string();
                if (blocks == payloads.size()) {
                    EXPECT_FALSE(r->has_value());
                    break;
                }
                ASSERT_TRUE(r->has_value());
                EXPECT_EQ(**r, payloads[blocks]);
            } else if (cut < start + 4) {
                ASSERT_TRUE(r.ok()) << r.error().to_string();
                EXPECT_FALSE(r->has_value());
                break;
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);
                break;
            }
        }
    }
}

TEST(BlockFrame, seeded_byte_flips_never_pass_silently) {
    const Bytes payload = pattern(200, 5);
    const Bytes good = block_frame(payload);
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 2000; ++iter) {
        Bytes b = good;
        // Positions are uniform over the 216-byte frame, and the XOR value is never 0.
        const size_t at = rng() % b.size();
        b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        SliceReader r(b.data(), b.size());
        auto out = read_block_frame(r, 0);
        // A flip that only zeroes the length reads as an end marker; any other flip fails.
        if (out.ok()) {
            ASSERT_FALSE(out->has_value()) << "flip at " << at;
        }
    }
}

// --------------------------------------------------------------- framed slices

TEST(FramedSlice, payloads_round_trip_on_every_reader) {
    // 8184 plus the 8-byte head is exactly 8192; 0 checks the empty payload.
    const std::vector<size_t> sizes = {0, 1, 8184, 8192, 40000};
    Bytes bytes;
    for (size_t i = 0; i < sizes.size(); ++i) append(bytes, framed_slice(pattern(sizes[i], 100 + static_cast<uint32_t>(i))));
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, bytes);
        for (size_t i = 0; i < sizes.size(); ++i) {
            auto r = read_framed_slice(box.reader(), "reorder permutation");
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(*r, pattern(sizes[i], 100 + static_cast<uint32_t>(i)));
        }
    }
}

TEST(FramedSlice, empty_slice_with_crc_zero_is_valid) {
    // Length 0 and stored CRC 0: the CRC of no bytes is 0, so this is a valid empty slice.
    const Bytes bytes(8, 0);
    SliceReader r(bytes.data(), bytes.size());
    auto out = read_framed_slice(r, "x");
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
}

TEST(FramedSlice, damaged_slices_report_exact_kind_and_text) {
    const std::string eof = "failed to fill whole buffer";
    const Bytes payload = pattern(64, 8);
    const Bytes good = framed_slice(payload);
    struct Case {
        const char* name;
        Bytes bytes;
        ErrorKind kind;
        std::string message;
    };
    std::vector<Case> cases;
    // Running out inside the 8-byte head is Io with the standard end-of-input text. Only a short
    // payload becomes Truncated, unlike block frames, which turn short input into Truncated once
    // the magic has been read.
    cases.push_back({"empty_input", {}, ErrorKind::Io, eof});
    cases.push_back({"inside_length_prefix", Bytes(good.begin(), good.begin() + 3), ErrorKind::Io, eof});
    cases.push_back({"inside_crc", Bytes(good.begin(), good.begin() + 6), ErrorKind::Io, eof});
    cases.push_back({"inside_payload", Bytes(good.begin(), good.end() - 1), ErrorKind::Truncated, "truncated zelk stream"});
    {
        SliceSpec s;
        s.stored_len = 0x80000001u;
        cases.push_back({"length_over_maximum", framed_slice(payload, s), ErrorKind::Malformed,
                         "malformed zelk block: framed slice length exceeds the maximum"});
    }
    {
        SliceSpec s;
        s.stored_len = 0x80000000u;
        cases.push_back({"two_gib_declared_on_small_input", framed_slice(payload, s), ErrorKind::Truncated,
                         "truncated zelk stream"});
    }
    {
        Bytes b = good;
        b.back() ^= 1;
        // The label passed to read_framed_slice becomes part of the CRC message.
        cases.push_back({"flipped_payload_byte", b, ErrorKind::CrcMismatch,
                         "corrupted zelk data: reorder sequence block 4 (crc mismatch)"});
    }
    for (const Case& c : cases) {
        for (Form f : kAllForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + form_name(f));
            ReaderBox box(f, c.bytes);
            auto r = read_framed_slice(box.reader(), "reorder sequence block 4");
            ASSERT_FALSE(r.ok());
            expect_error(r.error(), c.kind, c.message);
        }
    }
}

TEST(FramedSlice, io_errors_keep_their_os_text) {
    const Bytes bytes = framed_slice(pattern(20000, 6));
    for (size_t fail_at : {size_t{0}, size_t{5}, size_t{8}, size_t{9000}}) {
        SCOPED_TRACE(fail_at);
        // Reads of up to 4096 bytes that fail with EACCES at each chosen offset, including offset
        // 9000 inside the payload. Every position keeps the OS error as Io.
        MemStream s(bytes, 4096, 0, fail_at, EACCES);
        StreamReader r(s);
        auto out = read_framed_slice(r, "label");
        ASSERT_FALSE(out.ok());
        expect_error(out.error(), ErrorKind::Io, "Permission denied (os error 13)");
    }
}

TEST(FramedSlice, huge_declared_length_reserves_nothing) {
    SliceSpec s;
    s.stored_len = 0x80000000u;
    const Bytes bytes = framed_slice(Bytes(100, 2), s);
    SliceReader slice(bytes.data(), bytes.size());
    CapRecorder rec(slice);
    auto r = read_framed_slice(rec, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);
    EXPECT_LE(rec.max_cap(), 16384u);
}

// --------------------------------------------------------------- skipping

TEST(SkipFramedSlice, skips_exactly_one_slice) {
    Bytes bytes = framed_slice(pattern(20000, 1));
    append(bytes, framed_slice({7, 8, 9}));
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, bytes);
        auto n = skip_framed_slice(box.reader());
        ASSERT_TRUE(n.ok());
        // Returns the declared length and leaves the reader at the next slice's head.
        EXPECT_EQ(*n, 20000u);
        auto next = read_framed_slice(box.reader(), "next");
        ASSERT_TRUE(next.ok()) << next.error().to_string();
        EXPECT_EQ(*next, (Bytes{7, 8, 9}));
    }
}

TEST(SkipFramedSlice, cut_short_slice_returns_declared_length_quietly) {
    SliceSpec s;
    s.stored_len = 0xFFFFFFFFu;  // neither the bound nor the CRC is checked
    s.stored_crc = 1;
    const Bytes bytes = framed_slice(Bytes(10, 0), s);
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, bytes);
        auto n = skip_framed_slice(box.reader());
        ASSERT_TRUE(n.ok());
        // Returns the declared 0xFFFFFFFF although only 10 payload bytes exist. The reader is then
        // at the end of input.
        EXPECT_EQ(*n, 0xFFFFFFFFu);
        uint8_t b;
        auto after = box.reader().read_exact(&b, 1);
        ASSERT_FALSE(after.ok());
        EXPECT_TRUE(after.error().end_of_input);
    }
}

TEST(SkipFramedSlice, failures_are_io) {
    {
        // Two bytes end inside the 4-byte length, which is Io with the standard end-of-input text.
        const Bytes bytes = {1, 0};
        SliceReader r(bytes.data(), bytes.size());
        auto n = skip_framed_slice(r);
        ASSERT_FALSE(n.ok());
        expect_error(n.error(), ErrorKind::Io, "failed to fill whole buffer");
    }
    {
        // A failure at byte 12000 inside the 30000-byte payload is reported with its OS text,
        // whereas a merely short payload is not an error for skipping.
        MemStream s(framed_slice(pattern(30000, 2)), SIZE_MAX, 0, 12000, EIO);
        StreamReader r(s);
        auto n = skip_framed_slice(r);
        ASSERT_FALSE(n.ok());
        expect_error(n.error(), ErrorKind::Io, "Input/output error (os error 5)");
    }
}

}  // namespace
