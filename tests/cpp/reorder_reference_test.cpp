// The reorder reference stream: the three methods round-trip real contigs,
// every refusal carries its own text, and damaged streams never crash.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reorder/reorder.h"
#include "support/fastq.h"
#include "support/reorder_writer.h"
#include "support/seq_encoders.h"

namespace {

using zelk::ReferenceContigs;
using zelk::test::Bytes;
using zelk::test::put_varint;

// Turns a decode result into one comparable string: "<ok>" on success, otherwise the error's full
// text. Refusals can then be checked with a single string equality, and a failed ASSERT prints the
// reason.
std::string text(const zelk::ArchiveResult<ReferenceContigs>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Builds the full text of a clustered-stream refusal from its detail; for example
// clustered("truncated") gives "malformed clustered stream: truncated".
std::string clustered(const char* detail) { return std::string("malformed clustered stream: ") + detail; }

// Takes up to n read sequences as contigs, then alters them so that every method must carry bytes
// outside A/C/G/T. The result always ends with an empty contig, so even zero reads give one
// contig.
std::vector<std::string> contigs_of(const std::vector<zelk::test::FastqRead>& reads, size_t n) {
    std::vector<std::string> c;
    for (size_t i = 0; i < n && i < reads.size(); ++i) c.push_back(reads[i].sequence);
    // Bytes the 2-bit packing cannot hold: N runs, lower case, an odd byte.
    if (!c.empty()) c[0] = "NNNN" + c[0] + "acgtn";
    // Only when there are at least three contigs; the third contig must then have at least four
    // bases, since its fourth byte is overwritten.
    if (c.size() > 2) c[2][3] = 'x';
    c.push_back("");  // an empty contig
    return c;
}

// Checks the decoded layout: one more offset than contigs, a first offset of 0, a last offset
// equal to the base count, and each contig_slice equal to its expected string. ASSERT_EQ inside a
// void helper returns only from this helper, so the calling test keeps running after a failure
// here.
void expect_contigs(const ReferenceContigs& got, const std::vector<std::string>& want) {
    ASSERT_EQ(got.contig_count(), want.size());
    ASSERT_EQ(got.offsets.size(), want.size() + 1);
    EXPECT_EQ(got.offsets[0], 0u);
    for (size_t i = 0; i < want.size(); ++i) {
        auto s = zelk::contig_slice(got, i);
        ASSERT_EQ(std::string(s.begin(), s.end()), want[i]) << "contig " << i;
    }
    EXPECT_EQ(got.offsets.back(), got.bases.size());
}

// One encoding method under test: a name used as the test-name suffix and a function that turns
// contigs into a complete reference stream.
struct MethodCase {
    const char* name;
    Bytes (*encode)(const std::vector<std::string>&);
};

// Adapts the blocked encoder to the one-argument signature MethodCase needs, passing 3 as its
// second argument.
Bytes blocked3(const std::vector<std::string>& c) { return zelk::test::reference_blocked(c, 3); }

class ReferenceRoundTrip : public ::testing::TestWithParam<MethodCase> {};

// Each method must round-trip two read sets in turn, including the N runs, lower case, odd byte
// and empty contig that contigs_of mixes in.
TEST_P(ReferenceRoundTrip, round_trip_real_reads) {
    for (auto reads : {zelk::test::illumina_reads(400), zelk::test::hiseq_reads(300)}) {
        const auto contigs = contigs_of(reads, reads.size());
        auto r = zelk::decode_reference_stream(GetParam().encode(contigs));
        ASSERT_TRUE(r.ok()) << text(r);
        expect_contigs(*r, contigs);
    }
}

// Encodes an empty list directly, not through contigs_of, so there is no trailing empty contig:
// the offsets are just {0} and there are no bases.
TEST_P(ReferenceRoundTrip, empty_reference_has_offsets_zero) {
    auto r = zelk::decode_reference_stream(GetParam().encode({}));
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(r->offsets, std::vector<uint64_t>{0});
    EXPECT_TRUE(r->bases.empty());
}

// Runs both parameterized tests once per method; the name lambda makes the suffixes nucleotide,
// blocked and refpack.
INSTANTIATE_TEST_SUITE_P(Methods, ReferenceRoundTrip,
                         ::testing::Values(MethodCase{"nucleotide", zelk::test::reference_nucleotide},
                                           MethodCase{"blocked", blocked3},
                                           MethodCase{"refpack", zelk::test::reference_refpack}),
                         [](const auto& i) { return std::string(i.param.name); });

// The first byte selects the method; elsewhere tags 0, 1 and 4 are used. An empty stream and tags
// 2, 3 and 0xFF all give the same generic Malformed text, not a clustered-stream error. Bytes
// after an unknown tag make no difference.
TEST(ReferenceErrors, unknown_method_is_a_plain_malformed_error) {
    for (Bytes s : {Bytes{}, Bytes{2}, Bytes{3, 0}, Bytes{0xFF}}) {
        auto r = zelk::decode_reference_stream(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), zelk::ErrorKind::Malformed);
        EXPECT_EQ(text(r), "malformed zelk block: reorder reference: bad method tag");
    }
}

TEST(ReferenceErrors, blocked_count_is_bounded_by_stream_size) {
    // Zero blocks: the empty reference.
    auto empty = zelk::decode_reference_stream(Bytes{1, 0});
    ASSERT_TRUE(empty.ok()) << text(empty);
    EXPECT_EQ(empty->offsets, std::vector<uint64_t>{0});
    // L = 4: two blocks pass the count check (then run out), three do not.
    EXPECT_EQ(text(zelk::decode_reference_stream(Bytes{1, 2, 0, 0, 0})), clustered("varint too long"));
    // With tag 1 and a block count of 3 the stream is refused before any block is read, while a
    // count of 2 passes that bound and fails only when reading the first block runs out of bytes.
    EXPECT_EQ(text(zelk::decode_reference_stream(Bytes{1, 3, 0, 0, 0})),
              clustered("reference block count exceeds stream size"));
}

TEST(ReferenceErrors, methods_0_and_1_framing) {
    // A valid context-model stream holding two contigs. It is the well-formed payload that each
    // case below damages in one field.
    const Bytes cm = zelk::test::encode_nucleotide_cm({"ACGT", "GG"});
    struct Case {
        const char* name;
        Bytes stream;
        std::string want;
    };
    // Builds a tag-0 stream: contig count n, payload length len, then payload s. len need not
    // match s.size(), which is how the past-end cases are made.
    auto m0 = [&](uint64_t n, uint64_t len, const Bytes& s) {
        Bytes b{0};
        put_varint(b, n);
        put_varint(b, len);
        zelk::test::append(b, s);
        return b;
    };
    // Builds a tag-1 stream with a block count of 1 and one block of count, length and payload.
    // The arguments come in a different order from m0: count, payload, then length.
    auto m1 = [&](uint64_t count, const Bytes& s, uint64_t len) {
        Bytes b{1, 1};
        put_varint(b, count);
        put_varint(b, len);
        zelk::test::append(b, s);
        return b;
    };
    // The copy keeps its length, so only the inner context-model decoder can notice the changed
    // version byte.
    Bytes bad_cm = cm;
    bad_cm[0] = 9;  // unknown context-model version
    std::vector<Case> cases = {
        {"m0 count cut", Bytes{0, 0x80}, clustered("varint too long")},
        {"m0 len cut", Bytes{0, 2}, clustered("varint too long")},
        {"m0 stream past end", m0(2, cm.size() + 1, cm), clustered("truncated")},
        {"m0 count mismatch", m0(3, cm.size(), cm), clustered("reference contig count mismatch")},
        {"m0 bad cm", m0(2, bad_cm.size(), bad_cm), "malformed sequence stream: unsupported version"},
        {"m1 stream past end", m1(2, cm, cm.size() + 1), clustered("truncated")},
        {"m1 count mismatch", m1(1, cm, cm.size()), clustered("blocked reference contig count mismatch")},
        {"m1 bad cm", m1(2, bad_cm, bad_cm.size()), "malformed sequence stream: unsupported version"},
    };
    // Every case must produce its exact text. Only cases whose text starts with the clustered
    // prefix must also carry ErrorKind::ClusteredStream. Inner version errors keep the
    // sequence-stream text and are checked by text alone.
    for (const Case& c : cases) {
        auto r = zelk::decode_reference_stream(c.stream);
        EXPECT_EQ(text(r), c.want) << c.name;
        // rfind with a start position of 0 is a starts-with test.
        if (!r.ok() && c.want.rfind("malformed clustered", 0) == 0)
            EXPECT_EQ(r.error().kind(), zelk::ErrorKind::ClusteredStream) << c.name;
    }
    // Trailing bytes after the stream are not looked at.
    Bytes trailing = m0(2, cm.size(), cm);
    // One extra byte after the declared payload; decoding still succeeds and gives the same two
    // contigs.
    trailing.push_back(0xAB);
    auto ok = zelk::decode_reference_stream(trailing);
    ASSERT_TRUE(ok.ok()) << text(ok);
    expect_contigs(*ok, {"ACGT", "GG"});
}

// Two blocks under tag 1: the first has an unsupported inner version, and the second declares 2
// contigs for a one-contig stream. Either refusal is accepted, so the test does not fix which
// block is reported.
TEST(ReferenceErrors, two_failing_blocks_report_one_of_them) {
    Bytes bad_version = zelk::test::encode_nucleotide_cm({"ACGT"});
    bad_version[0] = 7;
    const Bytes good = zelk::test::encode_nucleotide_cm({"ACGT"});
    Bytes s{1, 2};
    put_varint(s, 1);
    put_varint(s, bad_version.size());
    zelk::test::append(s, bad_version);
    put_varint(s, 2);  // count mismatch in the second block
    put_varint(s, good.size());
    zelk::test::append(s, good);
    const std::string t = text(zelk::decode_reference_stream(s));
    EXPECT_TRUE(t == "malformed sequence stream: unsupported version" ||
                t == clustered("blocked reference contig count mismatch"))
        << t;
}

// ---- Refpack ----

zelk::test::RefpackFields fields(std::vector<uint64_t> lens, uint64_t total, Bytes packed) {
    // Builds refpack fields from a list of contig lengths, written as one varint each into
    // lens_raw, plus a declared base total and the packed bytes. Other fields are left as
    // constructed for the tests to edit.
    zelk::test::RefpackFields f;
    f.n_contigs = lens.size();
    for (uint64_t l : lens) put_varint(f.lens_raw, l);
    f.total = total;
    f.packed = std::move(packed);
    return f;
}

// 0xE4 is the two-bit pairs 11 10 01 00. Read low pair first, they give 0, 1, 2, 3, which is A, C,
// G, T. The low pair of 0x01 gives 1, which is C, so the five bases are ACGTC and the rest of 0x01
// is unused.
TEST(Refpack, packed_bases_low_bits_first) {
    auto r = zelk::decode_reference_stream(zelk::test::refpack_from_fields(fields({5}, 5, {0xE4, 0x01})));
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), "ACGTC");
}

// Exception positions are delta-coded: deltas 2 then 0 put both exceptions at position 2, and the
// later 'n' overwrites the earlier 'N', giving ACnTC.
TEST(Refpack, later_exception_at_the_same_position_wins) {
    auto f = fields({5}, 5, {0xE4, 0x01});
    f.exceptions = {{2, 'N'}, {0, 'n'}};
    auto r = zelk::decode_reference_stream(zelk::test::refpack_from_fields(f));
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(std::string(r->bases.begin(), r->bases.end()), "ACnTC");
}

// The first length, 2^32 + 2, keeps only its low 32 bits, which is 2. Together with 3 it sums to
// the total of 5, so the offsets are 0, 2, 5.
TEST(Refpack, contig_lengths_keep_their_low_32_bits) {
    auto f = fields({(uint64_t{1} << 32) + 2, 3}, 5, {0xE4, 0x01});
    auto r = zelk::decode_reference_stream(zelk::test::refpack_from_fields(f));
    ASSERT_TRUE(r.ok()) << text(r);
    EXPECT_EQ(r->offsets, (std::vector<uint64_t>{0, 2, 5}));
}

// Walks the refpack checks in field order: contig count, the lens stream's raw and coded lengths,
// contig lengths, total, exceptions, and agreement of lengths with the total. build starts from a
// valid two-contig stream (3 + 2 = 5 bases) and edits one field.
TEST(Refpack, every_check_reports_its_text) {
    struct Case {
        const char* name;
        Bytes stream;
        std::string want;
    };
    auto build = [](auto edit) {
        auto f = fields({3, 2}, 5, {0xE4, 0x01});
        edit(f);
        return zelk::test::refpack_from_fields(f);
    };
    // Raw streams for the fields the field writer always writes well.
    Bytes lens_overflow{4, 1, 1};
    put_varint(lens_overflow, UINT64_MAX);
    // Traced cases: {4, 1, 1, 9, 0} declares 9 coded bytes with one byte left; n_contigs 3 has
    // only two lengths; total 1 cannot hold two exceptions; deltas 2 and 3 reach position 5, which
    // equals the total; 2 + UINT64_MAX is also refused as out of range; lengths 3 + 3 = 6 disagree
    // with the total of 5.
    std::vector<Case> cases = {
        {"contig count cut", Bytes{4, 0x80}, "refpack: bad contig count"},
        {"implausible contig count", [] { Bytes b{4}; put_varint(b, (uint64_t{1} << 18) * 6 + 1); b.resize(6, 0); return b; }(),
         "refpack: implausible contig count"},
        {"lens raw len cut", Bytes{4, 1}, "refpack: bad lens raw len"},
        {"lens coded len cut", Bytes{4, 1, 1}, "refpack: bad lens coded len"},
        {"lens length over capacity", build([](auto& f) { f.lens_raw_len = uint64_t{1} << 40; }),
         "refpack: lens length exceeds capacity"},
        {"lens length overflows", lens_overflow, "refpack: lens stream length overflows"},
        {"lens past end", Bytes{4, 1, 1, 9, 0}, "refpack: truncated lens stream"},
        {"contig len missing", build([](auto& f) { f.n_contigs = 3; }), "refpack: bad contig len"},
        {"total over capacity", build([](auto& f) { f.total = uint64_t{1} << 40; }),
         "refpack: declared length exceeds capacity"},
        {"too many exceptions", build([](auto& f) { f.total = 1; f.exceptions = {{0, 'N'}, {0, 'N'}}; }),
         "refpack: too many exceptions"},
        {"exception at total", build([](auto& f) { f.exceptions = {{2, 'N'}, {3, 'N'}}; }),
         "refpack: exception position out of range"},
        {"exception delta overflows", build([](auto& f) { f.exceptions = {{2, 'N'}, {UINT64_MAX, 'N'}}; }),
         "refpack: exception position out of range"},
        {"lengths disagree", build([](auto& f) { f = fields({3, 3}, 5, {0xE4, 0x01}); }),
         "refpack: length/seq disagreement"},
    };
    // Every refpack refusal comes back inside the clustered-stream prefix.
    for (const Case& c : cases) EXPECT_EQ(text(zelk::decode_reference_stream(c.stream)), clustered(c.want.c_str())) << c.name;

    // The exception list cut inside a position, then before its byte.
    // The fields up to the base count, written by hand.
    auto f = fields({3, 2}, 5, {0xE4, 0x01});
    // head ends with the total, written as the single byte 5, so cut_total can swap that byte for
    // a cut varint.
    Bytes head{4};
    put_varint(head, f.n_contigs);
    put_varint(head, f.lens_raw.size());
    Bytes lens = zelk::test::encode_reflzma(f.lens_raw);
    put_varint(head, lens.size());
    zelk::test::append(head, lens);
    put_varint(head, 5);  // total
    Bytes bad_exc_count = head;
    // An exception count varint with its continuation bit set and nothing after it.
    bad_exc_count.push_back(0x80);
    EXPECT_EQ(text(zelk::decode_reference_stream(bad_exc_count)), clustered("refpack: bad exc count"));
    Bytes bad_pos = head;
    // An exception count of 1, then a position varint cut by its continuation bit.
    bad_pos.push_back(1);
    bad_pos.push_back(0x80);
    EXPECT_EQ(text(zelk::decode_reference_stream(bad_pos)), clustered("refpack: bad exc pos"));
    Bytes no_byte = head;
    // An exception count of 1 and a position delta of 1, but no exception byte follows.
    no_byte.push_back(1);
    no_byte.push_back(1);
    EXPECT_EQ(text(zelk::decode_reference_stream(no_byte)), clustered("refpack: truncated exc byte"));
    Bytes cut_total = head;
    cut_total.pop_back();
    cut_total.push_back(0x80);
    EXPECT_EQ(text(zelk::decode_reference_stream(cut_total)), clustered("refpack: bad total"));
}

// Calls refpack_unpack directly. One packed byte holds only four bases, so five bases need two. An
// exception at position 5 equals the base count and is out of range.
TEST(Refpack, unpack_checks_its_inputs) {
    std::vector<zelk::RefpackException> none;
    auto shrt = zelk::refpack_unpack(Bytes{0xE4}, 5, none);
    ASSERT_FALSE(shrt.ok());
    EXPECT_EQ(shrt.error().to_string(), clustered("refpack: packed stream too short"));
    std::vector<zelk::RefpackException> far = {{5, 'N'}};
    auto out = zelk::refpack_unpack(Bytes{0xE4, 0x01}, 5, far);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), clustered("refpack: exception out of range"));
}

// Lengths 2 and 2 cover four bases and give offsets 0, 2, 4. The same lengths over a single base
// are refused.
TEST(ContigOffsets, lengths_must_cover_the_bases) {
    std::vector<uint32_t> lens = {2, 2};
    auto ok = zelk::contig_offsets(lens, {'A', 'C', 'G', 'T'});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->offsets, (std::vector<uint64_t>{0, 2, 4}));
    auto bad = zelk::contig_offsets(lens, {'A'});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), clustered("reference length disagreement"));
}

// Each of the three encodings is cut at about 97 evenly spaced points, never at its full length,
// and then flipped in 300 rounds of one to three bytes. Decoding may fail but must not crash, and
// any success must keep offsets.back() equal to the base count. Seed 11 makes the run repeatable.
TEST(ReferenceFuzz, truncated_and_flipped_streams_never_crash) {
    const auto contigs = contigs_of(zelk::test::illumina_reads(40), 40);
    std::mt19937 rng(11);
    for (Bytes s : {zelk::test::reference_nucleotide(contigs), zelk::test::reference_blocked(contigs, 4),
                    zelk::test::reference_refpack(contigs)}) {
        for (size_t cut = 0; cut < s.size(); cut += 1 + s.size() / 97) {
            Bytes t(s.begin(), s.begin() + cut);
            (void)zelk::decode_reference_stream(t);
        }
        for (int i = 0; i < 300; ++i) {
            Bytes t = s;
            const int flips = 1 + rng() % 3;
            // XOR with a value from 1 to 255 always changes the byte.
            for (int k = 0; k < flips; ++k) t[rng() % t.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            auto r = zelk::decode_reference_stream(t);
            if (r.ok()) EXPECT_EQ(r->offsets.back(), r->bases.size());
        }
    }
}

}  // namespace
