/*
 * Tests for read_header and parse_header_extensions. Each test builds header bytes with
 * build_header from a HeaderSpec, reads them through one or more reader forms from ReaderBox, and
 * checks either the parsed fields or the exact error kind and rendered text. The table of refused
 * headers also fixes the order of the checks: magic, version and required features are judged
 * before the CRC, flags after it, then extension records in region order, and agreement between
 * the encryption bit and record last. Member-label problems never fail the parse; they only empty
 * the label list.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/container/header.h"
#include "core_container_readers.h"
#include "support/archive_writer.h"

namespace {

using namespace zelk;
using namespace zelk::test;

// The box, and any temp file or stream behind the reader, is destroyed when this returns. Tests
// that must keep reading after the header build their own ReaderBox instead.
ArchiveResult<ArchiveHeader> parse_with(Form form, const Bytes& bytes) {
    ReaderBox box(form, bytes);
    return read_header(box.reader());
}

// --------------------------------------------------------------- accepted headers

TEST(Header, minimal_header_accepted_by_every_reader) {
    HeaderSpec h;
    h.minor = 7;
    h.seq_order = 3;
    h.quality_binning = 2;
    h.flags = 0x3F;
    h.group_size = 2;
    h.platform = 9;
    Bytes bytes = build_header(h);
    // 25 bytes is the whole header when the extension region is empty. The truncation tests show
    // the fixed part ends at byte 21.
    ASSERT_EQ(bytes.size(), 25u);
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        auto r = parse_with(f, bytes);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->header_len, 25u);
        EXPECT_EQ(r->major, 1);
        EXPECT_EQ(r->minor, 7);
        EXPECT_EQ(r->seq_order, 3);
        EXPECT_EQ(r->quality_binning, 2);
        EXPECT_EQ(r->flags, 0x3F);
        EXPECT_EQ(r->group_size, 2);
        EXPECT_EQ(r->platform, 9);
        // Code 9 has no named platform, so it maps to Unknown while the raw code is kept in the
        // header.
        EXPECT_EQ(platform_from_code(r->platform), Platform::Unknown);
        EXPECT_TRUE(r->extensions.member_labels.empty());
        EXPECT_FALSE(r->encrypted());
    }
}

// The two trailing bytes must be the next ones read, on every form. This shows read_header
// consumes exactly header_len bytes, even on buffered forms.
TEST(Header, reader_left_exactly_after_header) {
    HeaderSpec h;
    h.extensions = member_labels_record({"R1"});
    Bytes bytes = build_header(h);
    const size_t len = bytes.size();
    bytes.push_back(0xAB);
    bytes.push_back(0xCD);
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        ReaderBox box(f, bytes);
        auto r = read_header(box.reader());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->header_len, len);
        uint8_t next[2];
        ASSERT_TRUE(box.reader().read_exact(next, 2).ok());
        EXPECT_EQ(next[0], 0xAB);
        EXPECT_EQ(next[1], 0xCD);
    }
}

TEST(Header, feature_bit0_accepted_and_group_size_zero_reads_as_one) {
    HeaderSpec h;
    h.required_features = 0x1;
    // A stored group size of 0 is reported as 1, so the single label below matches the group and
    // is kept.
    h.group_size = 0;
    h.extensions = member_labels_record({"only"});
    auto r = parse_with(Form::Bytes, build_header(h));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->group_size, 1);
    EXPECT_EQ(r->required_features, 0x1u);
    EXPECT_EQ(r->extensions.member_labels, (std::vector<std::string>{"only"}));
}

// Bit 0x2 of required_features must agree with the presence of an encryption record; see the
// disagreement cases in bad_headers.
TEST(Header, encryption_record_parsed_field_for_field) {
    EncryptionRecord e;
    for (int i = 0; i < 16; ++i) {
        e.salt[i] = static_cast<uint8_t>(i + 1);
        e.nonce_base[i] = static_cast<uint8_t>(0xF0 + i);
    }
    e.m_cost = 0x01020304;
    e.t_cost = 0xA0B0C0D0;
    e.lanes = 4;
    HeaderSpec h;
    h.required_features = 0x2;
    h.extensions = ext_record(0x02, {1, 2, 3});  // unknown, not critical: skipped
    append(h.extensions, encryption_record(e));
    for (Form f : kAllForms) {
        SCOPED_TRACE(form_name(f));
        auto r = parse_with(f, build_header(h));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_TRUE(r->encrypted());
        const EncryptionParams& p = r->extensions.encryption;
        EXPECT_EQ(p.salt, e.salt);
        EXPECT_EQ(p.nonce_base, e.nonce_base);
        EXPECT_EQ(p.m_cost, 0x01020304u);
        EXPECT_EQ(p.t_cost, 0xA0B0C0D0u);
        EXPECT_EQ(p.lanes, 4);
        // The unknown record carries 3 payload bytes in 6, so a record costs 3 bytes plus payload.
        // The encryption record is 3 + 42 = 45, giving 25 + 6 + 45 = 76.
        EXPECT_EQ(r->header_len, 25u + 6 + 45);
    }
}

TEST(Header, platform_codes) {
    EXPECT_EQ(platform_from_code(0), Platform::Unknown);
    EXPECT_EQ(platform_from_code(1), Platform::Illumina);
    EXPECT_EQ(platform_from_code(2), Platform::Nanopore);
    EXPECT_EQ(platform_from_code(3), Platform::PacBio);
    EXPECT_EQ(platform_from_code(4), Platform::MgiBgi);
    // Every code other than 1 through 4 maps to Unknown.
    EXPECT_EQ(platform_from_code(5), Platform::Unknown);
    EXPECT_EQ(platform_from_code(255), Platform::Unknown);
}

// In these cases keep_order is false only when FLAG_REORDERED is set without FLAG_KEEP_ORDER.
TEST(Header, keep_order_reported_from_flags) {
    ArchiveHeader h;
    h.flags = 0;
    EXPECT_TRUE(h.keep_order());
    h.flags = FLAG_REORDERED;
    EXPECT_FALSE(h.keep_order());
    h.flags = FLAG_REORDERED | FLAG_KEEP_ORDER;
    EXPECT_TRUE(h.keep_order());
}

// --------------------------------------------------------------- refused headers

struct BadHeader {
    // name labels the trace, kind is the expected ErrorKind, and message must equal the error's
    // full rendered text.
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    std::string message;
};

// Builds a default header whose extension region is `ext` and whose required feature bits are
// `features`.
Bytes with_ext(Bytes ext, uint64_t features = 0) {
    HeaderSpec h;
    h.extensions = std::move(ext);
    h.required_features = features;
    return build_header(h);
}

std::vector<BadHeader> bad_headers() {
    std::vector<BadHeader> v;
    // Shorter than 21 bytes gives Truncated. From 21 on, a short read gives Io with the reader's
    // "failed to fill whole buffer" text, as the next three cases show.
    const std::string truncated = "truncated zelk stream";
    const std::string eof = "failed to fill whole buffer";
    const Bytes good = build_header(HeaderSpec{});
    v.push_back({"empty_input", {}, ErrorKind::Truncated, truncated});
    v.push_back({"twenty_bytes", Bytes(good.begin(), good.begin() + 20), ErrorKind::Truncated, truncated});
    v.push_back({"fixed_part_then_end", Bytes(good.begin(), good.begin() + 21), ErrorKind::Io, eof});
    v.push_back({"crc_cut_short", Bytes(good.begin(), good.begin() + 24), ErrorKind::Io, eof});
    {
        Bytes b = with_ext(member_labels_record({"A"}));
        b.resize(23);  // inside the extension region
        v.push_back({"region_cut_short", b, ErrorKind::Io, eof});
    }
    {
        HeaderSpec h;
        h.magic = {'Z', 'E', 'L', 'X'};
        v.push_back({"bad_magic", build_header(h), ErrorKind::BadMagic, "not an zelk container (bad magic)"});
    }
    {
        HeaderSpec h;
        h.major = 2;
        h.flip_crc = true;  // the version is judged before the CRC
        v.push_back({"major_2_before_crc", build_header(h), ErrorKind::UnsupportedVersion,
                     "unsupported zelk format version 2.0 (this build reads 1.x)"});
    }
    {
        HeaderSpec h;
        h.major = 0;
        h.minor = 9;
        v.push_back({"major_0", build_header(h), ErrorKind::UnsupportedVersion,
                     "unsupported zelk format version 0.9 (this build reads 1.x)"});
    }
    {
        HeaderSpec h;
        // 0x5 is the known bit 0x1 plus 0x4. The message names only the unknown bits, here 0x4,
        // and the flipped CRC is never reached.
        h.required_features = 0x5;
        h.flip_crc = true;
        v.push_back({"unknown_feature_before_crc", build_header(h), ErrorKind::UnsupportedFeatures,
                     "zelk archive requires unsupported features (bits 0x4); upgrade zelk"});
    }
    {
        HeaderSpec h;
        // The known low bits are dropped from the message, leaving just the top bit.
        h.required_features = 0x8000000000000003ull;
        v.push_back({"top_feature_bit", build_header(h), ErrorKind::UnsupportedFeatures,
                     "zelk archive requires unsupported features (bits 0x8000000000000000); upgrade zelk"});
    }
    {
        HeaderSpec h;
        h.flip_crc = true;
        // The untouched default header only fails because its CRC is flipped.
        v.push_back({"crc_mismatch", build_header(h), ErrorKind::CrcMismatch, "corrupted zelk data: header (crc mismatch)"});
    }
    {
        HeaderSpec h;
        h.flags = 0x40;
        h.flip_crc = true;  // flags are judged after the CRC
        v.push_back({"flag_after_crc", build_header(h), ErrorKind::CrcMismatch,
                     "corrupted zelk data: header (crc mismatch)"});
    }
    {
        HeaderSpec h;
        // Accepted headers use flags up to 0x3F. 0xC1 minus the known bits leaves 0xC0, printed in
        // lowercase hex.
        h.flags = 0xC1;
        v.push_back({"unknown_flags", build_header(h), ErrorKind::UnsupportedHeaderFlags,
                     "zelk archive uses unsupported header flags (bits 0xc0); upgrade zelk"});
    }
    {
        HeaderSpec h;
        h.flags = 0x80;
        h.extensions = ext_record(0x82, {});  // flags come before records
        v.push_back({"flags_before_records", build_header(h), ErrorKind::UnsupportedHeaderFlags,
                     "zelk archive uses unsupported header flags (bits 0x80); upgrade zelk"});
    }
    const std::string trunc_rec = "malformed zelk block: truncated header extension record";
    // A lone byte is too short to start a record, which needs 3 bytes before its payload.
    v.push_back({"one_stray_byte", with_ext({0x02}), ErrorKind::Malformed, trunc_rec});
    {
        Bytes e = ext_record(0x02, {9});
        // After a complete record, 2 leftover bytes still cannot hold a record start.
        e.push_back(0x01);
        e.push_back(0x00);
        v.push_back({"two_stray_bytes", with_ext(e), ErrorKind::Malformed, trunc_rec});
    }
    // The record's stated length runs past the end of the region, a different error from a cut-off
    // record start.
    v.push_back({"record_overruns_region", with_ext(ext_record(0x02, {1, 2}, 3)), ErrorKind::Malformed,
                 "malformed zelk block: header extension record overruns region"});
    {
        EncryptionRecord e;
        // Both 41 and 43 are refused, so the encryption payload must be exactly 42 bytes. Version
        // 2 is set too, yet the length error is the one reported.
        e.payload_len = 41;
        e.version = 2;  // the length is judged before the version
        v.push_back({"encryption_41_bytes", with_ext(encryption_record(e), 2), ErrorKind::Malformed,
                     "malformed zelk block: encryption header extension has the wrong length"});
    }
    {
        EncryptionRecord e;
        e.payload_len = 43;
        v.push_back({"encryption_43_bytes", with_ext(encryption_record(e), 2), ErrorKind::Malformed,
                     "malformed zelk block: encryption header extension has the wrong length"});
    }
    {
        EncryptionRecord e;
        e.version = 2;
        // With the right length, an encryption version other than 1 gets its own error kind.
        v.push_back({"encryption_version_2", with_ext(encryption_record(e), 2), ErrorKind::UnsupportedEncryptionVersion,
                     "zelk archive uses an unsupported encryption scheme version 2; upgrade zelk"});
    }
    // In these cases, tags with bit 0x80 set (0x82, 0x90, 0xFF) are refused as critical, while
    // 0x02 and 0x7F are skipped.
    v.push_back({"critical_record", with_ext(ext_record(0x82, {1})), ErrorKind::UnsupportedCriticalExtension,
                 "zelk archive has an unsupported critical header extension (tag 0x82); upgrade zelk"});
    {
        EncryptionRecord bad;
        // The bad encryption record follows the critical one, and the critical tag is reported.
        // Records are judged in region order, and the first bad one ends the parse.
        bad.payload_len = 10;
        Bytes e = ext_record(0xFF, {});
        append(e, encryption_record(bad));
        v.push_back({"records_in_region_order", with_ext(e, 2), ErrorKind::UnsupportedCriticalExtension,
                     "zelk archive has an unsupported critical header extension (tag 0xff); upgrade zelk"});
    }
    // An encryption record without feature bit 0x2 is refused.
    v.push_back({"record_without_feature_bit", with_ext(encryption_record({})), ErrorKind::Malformed,
                 "malformed zelk block: encryption feature bit and header extension disagree"});
    // Feature bit 0x2 with no encryption record is refused the same way.
    v.push_back({"feature_bit_without_record", with_ext({}, 2), ErrorKind::Malformed,
                 "malformed zelk block: encryption feature bit and header extension disagree"});
    {
        // The disagreement is judged after every record: a later bad record wins.
        Bytes e = member_labels_record({"x"});
        append(e, ext_record(0x90, {}));
        v.push_back({"disagreement_after_records", with_ext(e, 2), ErrorKind::UnsupportedCriticalExtension,
                     "zelk archive has an unsupported critical header extension (tag 0x90); upgrade zelk"});
    }
    return v;
}

TEST(Header, refused_headers_report_exact_kind_and_text) {
    // Every case must fail identically on every reader form, both kind and exact text.
    for (const BadHeader& c : bad_headers()) {
        for (Form f : kAllForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + form_name(f));
            auto r = parse_with(f, c.bytes);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().to_string(), c.message);
        }
    }
}

TEST(Header, truncated_at_every_offset) {
    HeaderSpec h;
    h.required_features = 2;
    h.extensions = member_labels_record({"R1", "R2"});
    h.group_size = 2;
    append(h.extensions, encryption_record({}));
    const Bytes full = build_header(h);
    // Every proper prefix of a header that has both labels and encryption must fail. Cuts before
    // 21 are Truncated; later cuts are Io from the reader.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        for (Form f : {Form::Bytes, Form::BufferedFile, Form::TrickleStream, Form::Slice}) {
            SCOPED_TRACE("cut " + std::to_string(cut) + " / " + form_name(f));
            auto r = parse_with(f, Bytes(full.begin(), full.begin() + cut));
            ASSERT_FALSE(r.ok());
            if (cut < 21) {
                EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);
            } else {
                EXPECT_EQ(r.error().kind(), ErrorKind::Io);
                EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
            }
        }
    }
    // The uncut bytes parse, so each failure above comes from the cut alone.
    auto ok = parse_with(Form::Stream, full);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->extensions.member_labels, (std::vector<std::string>{"R1", "R2"}));
}

TEST(Header, every_byte_flip_is_refused) {
    HeaderSpec h;
    h.extensions = member_labels_record({"R1"});
    const Bytes full = build_header(h);
    // The fixed seed keeps the flips the same on every run.
    std::mt19937 rng(11);
    for (size_t i = 0; i < full.size(); ++i) {
        for (int rep = 0; rep < 3; ++rep) {
            Bytes b = full;
            // XOR with 1 to 255 always changes the byte. Any single changed byte, CRC bytes
            // included, must make the parse fail.
            b[i] ^= static_cast<uint8_t>(1 + rng() % 255);
            auto r = parse_with(Form::Bytes, b);
            EXPECT_FALSE(r.ok()) << "flip at " << i;
        }
    }
}

TEST(Header, os_errors_pass_through_as_io) {
    const Bytes bytes = with_ext(member_labels_record({"A"}));
    // The header here is 31 bytes: fixed part to 21, a 6-byte labels record to 27, then the CRC.
    // The offsets hit the start, the fixed part, the region start, inside the record and inside
    // the CRC.
    for (size_t fail_at : {size_t{0}, size_t{10}, size_t{21}, size_t{26}, size_t{bytes.size() - 2}}) {
        SCOPED_TRACE(fail_at);
        // Reads hand out at most 4 bytes each, and fail with EIO once position 26, say, is
        // reached. The OS error must surface as Io with the system's text, not as Truncated.
        MemStream s(bytes, 4, 0, fail_at, EIO);
        StreamReader r(s);
        auto h = read_header(r);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().kind(), ErrorKind::Io);
        EXPECT_EQ(h.error().to_string(), "Input/output error (os error 5)");
    }
}

// --------------------------------------------------------------- member labels

struct LabelCase {
    // group_size is the raw stored value, region holds the raw extension bytes, and expected is
    // the label list that must result.
    const char* name;
    uint8_t group_size;
    Bytes region;
    std::vector<std::string> expected;
};

// Wraps a hand-made payload under tag 0x01, so broken label payloads can be built byte by byte.
Bytes labels_payload_record(Bytes payload) { return ext_record(0x01, payload); }

std::vector<LabelCase> label_cases() {
    std::vector<LabelCase> v;
    v.push_back({"two_labels", 2, member_labels_record({"R1", "R2"}), {"R1", "R2"}});
    v.push_back({"group_size_zero_counts_as_one", 0, member_labels_record({"mate"}), {"mate"}});
    // The label count must equal the group size; here 1 label against a group of 2 leaves the list
    // empty.
    v.push_back({"count_differs_from_group_size", 2, member_labels_record({"R1"}), {}});
    v.push_back({"empty_payload", 1, labels_payload_record({}), {}});
    v.push_back({"fifteen_byte_label", 1, member_labels_record({std::string(15, 'x')}), {std::string(15, 'x')}});
    // 15 bytes is the longest label kept; 16 empties the list.
    v.push_back({"sixteen_byte_label", 1, member_labels_record({std::string(16, 'x')}), {}});
    // The payload is a count byte, then a length byte and bytes for each label. Here the second
    // label has length 0, which is refused.
    v.push_back({"zero_length_label", 2, labels_payload_record({2, 1, 'a', 0}), {}});
    // The second label claims 3 bytes, but only 1 remains.
    v.push_back({"last_label_cut", 2, labels_payload_record({2, 1, 'a', 3, 'b'}), {}});
    v.push_back({"ends_after_a_label_before_count", 2, labels_payload_record({2, 1, 'a'}), {}});
    // Bytes after the declared labels are ignored.
    v.push_back({"extra_bytes_after_last_label_ignored", 1, labels_payload_record({1, 2, 'o', 'k', 0xFF, 0}), {"ok"}});
    // Each malformed UTF-8 form (a bad continuation, an overlong encoding, a surrogate) empties
    // the list.
    v.push_back({"invalid_utf8", 1, labels_payload_record({1, 2, 0xC3, 0x28}), {}});
    v.push_back({"overlong_utf8", 1, labels_payload_record({1, 2, 0xC0, 0xAF}), {}});
    v.push_back({"surrogate_utf8", 1, labels_payload_record({1, 3, 0xED, 0xA0, 0x80}), {}});
    // A valid 4-byte sequence is kept as is.
    v.push_back({"valid_multibyte_utf8", 1, labels_payload_record({1, 4, 0xF0, 0x9F, 0x98, 0x80}), {"\xF0\x9F\x98\x80"}});
    {
        Bytes r = member_labels_record({"a1"});
        append(r, member_labels_record({"b2"}));
        // A later labels record replaces an earlier one.
        v.push_back({"second_valid_record_replaces", 1, r, {"b2"}});
    }
    {
        Bytes r = member_labels_record({"a1"});
        append(r, member_labels_record({"b2", "c3"}));
        // The replacement happens even when the later record is invalid, leaving no labels.
        v.push_back({"second_invalid_record_empties", 1, r, {}});
    }
    return v;
}

TEST(Header, member_label_problems_give_empty_list_never_error) {
    for (const LabelCase& c : label_cases()) {
        SCOPED_TRACE(c.name);
        // Turns a stored 0 into 1 before calling parse_header_extensions directly, matching what
        // read_header reports for group size 0.
        const uint8_t gs = c.group_size == 0 ? 1 : c.group_size;
        // Both the direct call and the full header parse must succeed and give the same labels.
        auto direct = parse_header_extensions(c.region.data(), c.region.size(), gs);
        ASSERT_TRUE(direct.ok()) << direct.error().to_string();
        EXPECT_EQ(direct->member_labels, c.expected);
        HeaderSpec h;
        h.group_size = c.group_size;
        h.extensions = c.region;
        auto full = parse_with(Form::BufferedBytes, build_header(h));
        ASSERT_TRUE(full.ok()) << full.error().to_string();
        EXPECT_EQ(full->extensions.member_labels, c.expected);
    }
}

TEST(Header, empty_region_has_no_labels_and_no_encryption) {
    // A null pointer with size 0 is an accepted empty region.
    auto r = parse_header_extensions(nullptr, 0, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->member_labels.empty());
    EXPECT_FALSE(r->encrypted);
}

TEST(Header, largest_extension_region) {
    // A 65535-byte region of one skippable record.
    HeaderSpec h;
    // 3 bytes of record start plus 65532 of payload fill 65535 bytes. The header is then 65535 +
    // 25 = 65560 bytes.
    h.extensions = ext_record(0x7F, Bytes(65532, 0x55));
    ASSERT_EQ(h.extensions.size(), 65535u);
    for (Form f : {Form::Bytes, Form::Stream, Form::BufferedFile}) {
        auto r = parse_with(f, build_header(h));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->header_len, 65535u + 25);
    }
}

}  // namespace
