// Block payload parsing, stream digests and the record walk, on hand-built
// inputs (the full block decode on real streams is in the archive tests).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "core/block/block.h"
#include "core/block/records.h"
#include "core/block/reference.h"
#include "rans/rans.h"
#include "support/memory_streams.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes `v` little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The same for 64 bits: eight bytes, lowest first.
void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays out a block payload as the parser reads it. Bytes 0..23 hold the digests 1, 2 and 3 (names,
// sequence, quality), 24..27 the record count, and then each stream follows its own 32-bit length.
// So the names length sits at bytes 28..31.
Bytes payload_of(uint32_t n, const Bytes& names, const Bytes& seq, const Bytes& qual) {
    Bytes p;
    put64(p, 1);
    put64(p, 2);
    put64(p, 3);
    put32(p, n);
    put32(p, static_cast<uint32_t>(names.size()));
    p.insert(p.end(), names.begin(), names.end());
    put32(p, static_cast<uint32_t>(seq.size()));
    p.insert(p.end(), seq.begin(), seq.end());
    put32(p, static_cast<uint32_t>(qual.size()));
    p.insert(p.end(), qual.begin(), qual.end());
    return p;
}

// Each header field and stream must come back in the slot it was written to, byte for byte.
TEST(BlockPayload, splits_the_three_streams) {
    const Bytes p = payload_of(7, {1, 2}, {3, 4, 5}, {6});
    auto r = parse_block_payload(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->names_digest, 1u);
    EXPECT_EQ(r->sequence_digest, 2u);
    EXPECT_EQ(r->quality_digest, 3u);
    EXPECT_EQ(r->record_count, 7u);
    EXPECT_EQ(Bytes(r->names.begin(), r->names.end()), (Bytes{1, 2}));
    EXPECT_EQ(Bytes(r->sequence.begin(), r->sequence.end()), (Bytes{3, 4, 5}));
    EXPECT_EQ(Bytes(r->quality.begin(), r->quality.end()), (Bytes{6}));
}

// Every strict prefix, the empty one included, must fail as Truncated. A payload one byte too long
// fails differently, as trailing bytes.
TEST(BlockPayload, truncated_at_every_length_and_trailing_bytes) {
    const Bytes p = payload_of(1, {1, 2}, {3, 4, 5}, {6});
    for (size_t n = 0; n < p.size(); ++n) {
        auto r = parse_block_payload(std::span<const uint8_t>(p.data(), n));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().kind(), ErrorKind::Truncated) << n;
    }
    Bytes longer = p;
    longer.push_back(0);
    auto r = parse_block_payload(longer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "malformed zelk block: block payload has trailing bytes after the three streams");
    // A names length pointing far past the end.
    Bytes huge = p;
    // Bytes 28 and 31 of the names length 02 00 00 00 become FF 00 00 FF, that is 0xFF0000FF. This
    // is billions of bytes against a payload of a few dozen, so it reads as a cut payload, not as
    // trailing bytes.
    huge[28] = 0xFF;
    huge[31] = 0xFF;
    EXPECT_EQ(parse_block_payload(huge).error().kind(), ErrorKind::Truncated);
}

// Unseeded 64-bit XXH3 over the whole vector, the reference each digest is checked against.
uint64_t xxh(const Bytes& b) { return XXH3_64bits(b.data(), b.size()); }

// Rebuilds each digest's input by hand. The names digest covers a 64-bit count, then each name as
// a 32-bit length followed by its bytes. The sequence and quality digests share one prefix: the
// count, then every read length. After that prefix come all bases, or all qualities.
TEST(BlockDigests, hash_exactly_the_documented_bytes) {
    const std::vector<std::string> names = {"r1", "", "read/3"};
    const std::vector<uint32_t> lengths = {3, 0, 2};
    const Bytes bases = {'A', 'C', 'G', 'T', 'N'};
    const Bytes qual = {'I', 'I', '#', '!', '5'};
    BlockDigests d = block_stream_digests(3, names, lengths, bases, qual);

    Bytes nb;
    put64(nb, 3);
    for (const auto& s : names) {
        put32(nb, static_cast<uint32_t>(s.size()));
        nb.insert(nb.end(), s.begin(), s.end());
    }
    Bytes sb, qb;
    put64(sb, 3);
    for (uint32_t l : lengths) put32(sb, l);
    // Copied before the bases are appended, so `qb` holds only the shared count-and-lengths
    // prefix.
    qb = sb;
    sb.insert(sb.end(), bases.begin(), bases.end());
    qb.insert(qb.end(), qual.begin(), qual.end());
    EXPECT_EQ(d.names, xxh(nb));
    EXPECT_EQ(d.sequence, xxh(sb));
    EXPECT_EQ(d.quality, xxh(qb));

    // Zero records: each digest is XXH3 of eight zero bytes.
    BlockDigests z = block_stream_digests(0, {}, {}, {}, {});
    const Bytes eight(8, 0);
    EXPECT_EQ(z.names, xxh(eight));
    EXPECT_EQ(z.sequence, xxh(eight));
    EXPECT_EQ(z.quality, xxh(eight));

    // Moving a base across a read boundary changes the sequence digest.
    const std::vector<uint32_t> moved = {2, 1, 2};
    // {2,1,2} still sums to the five bases, so only the lengths part of the hashed bytes differs
    // from {3,0,2}.
    EXPECT_NE(column_digest(3, moved, bases), d.sequence);

    // Interleaved lengths are not the quality digest.
    Bytes inter;
    // Per record, a length followed by that record's qualities. For lengths 3, 0, 2, `pos` cuts
    // [0,3), [3,3) and [3,5).
    put64(inter, 3);
    size_t pos = 0;
    for (uint32_t l : lengths) {
        put32(inter, l);
        inter.insert(inter.end(), qual.begin() + static_cast<ptrdiff_t>(pos), qual.begin() + static_cast<ptrdiff_t>(pos + l));
        pos += l;
    }
    EXPECT_NE(d.quality, xxh(inter));

    // Many lengths (crossing the staging buffer) still hash as one run.
    std::vector<uint32_t> many(1000, 1);
    // The expected input is 8 + 4000 + 1000 = 5008 bytes, built in one vector and hashed in one
    // call.
    Bytes mb;
    put64(mb, 1000);
    for (uint32_t l : many) put32(mb, l);
    const Bytes ones(1000, 'A');
    mb.insert(mb.end(), ones.begin(), ones.end());
    EXPECT_EQ(column_digest(1000, many, ones), xxh(mb));
}

// Lengths 2, 0 and 3 add up to the five bases and five qualities. The middle record is empty in
// every column.
DecodedBlock sample_block() {
    DecodedBlock b;
    b.record_count = 3;
    b.names = {"a", "", "c c"};
    b.lengths = {2, 0, 3};
    b.bases = {'A', 'C', 'G', 'T', 'T'};
    b.quality = {'1', '2', '3', '4', '5'};
    return b;
}

// An unselected stream comes out as an empty string in every record, even though its column holds
// data. The reads are cut from the lengths in order: record 0 gets "AC"/"12", record 1 gets
// nothing, and record 2 gets "GTT"/"345".
TEST(RecordWalk, cuts_records_by_selection) {
    struct Case {
        StreamSelect sel;
        std::vector<FastqRecord> want;
    };
    const std::vector<Case> cases = {
        {StreamSelect::all(), {{"a", "AC", "12"}, {"", "", ""}, {"c c", "GTT", "345"}}},
        {StreamSelect{true, false, false}, {{"a", "", ""}, {"", "", ""}, {"c c", "", ""}}},
        {StreamSelect{false, false, true}, {{"", "", "12"}, {"", "", ""}, {"", "", "345"}}},
        {StreamSelect{false, false, false}, {{"", "", ""}, {"", "", ""}, {"", "", ""}}},
    };
    for (const Case& c : cases) {
        DecodedBlock b = sample_block();
        auto r = block_records(b, c.sel);
        // The mask on failure tells which case broke.
        ASSERT_TRUE(r.ok()) << c.sel.mask();
        ASSERT_EQ(r->size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ((*r)[i].name, c.want[i].name);
            EXPECT_EQ((*r)[i].sequence, c.want[i].sequence);
            EXPECT_EQ((*r)[i].quality, c.want[i].quality);
        }
    }
}

TEST(RecordWalk, short_columns_fail_the_whole_block) {
    // Four bases against five declared: the whole walk fails rather than returning the records
    // that still fit.
    DecodedBlock b = sample_block();
    b.bases.pop_back();
    auto r = block_records(b, StreamSelect::all());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "malformed zelk block: sequence shorter than declared read lengths");

    DecodedBlock q = sample_block();
    q.quality.pop_back();
    auto rq = block_records(q, StreamSelect::all());
    ASSERT_FALSE(rq.ok());
    EXPECT_EQ(rq.error().to_string(), "malformed zelk block: quality shorter than declared read lengths");

    // With the quality not selected, a short quality column is not looked at.
    DecodedBlock f = sample_block();
    f.quality.clear();
    EXPECT_TRUE(block_records(f, StreamSelect::fasta()).ok());
}

// Empty fields still give the full four FASTQ lines and two FASTA lines. A 10000-base sequence
// stays on one line, unwrapped.
TEST(TextForms, empty_record_and_long_fasta_line) {
    std::string t;
    write_fastq_record(t, "", "", "");
    EXPECT_EQ(t, "@\n\n+\n\n");
    std::string f;
    write_fasta_text(f, "", "");
    EXPECT_EQ(f, ">\n\n");
    std::string longseq(10000, 'G');
    std::string g;
    write_fasta_text(g, "n", longseq);
    EXPECT_EQ(g, ">n\n" + longseq + "\n");
}

// The 9000-base record goes through the buffer, and its quality never reaches the FASTA text. The
// output is compared only after `drain`.
TEST(TextForms, fasta_sink_writes_through_the_buffer_and_reports_io_errors) {
    test::StringOutput out;
    BufferedOutput buf(out);
    FastaRecordSink sink(buf);
    ASSERT_TRUE(sink.consume(FastqRecord{"r1", std::string(9000, 'A'), "ignored"}).ok());
    ASSERT_TRUE(sink.consume(FastqRecord{"r2", "CG", ""}).ok());
    ASSERT_TRUE(buf.drain().ok());
    EXPECT_EQ(out.text, ">r1\n" + std::string(9000, 'A') + "\n>r2\nCG\n");

    test::StringOutput full;
    full.fail_after = 10;
    BufferedOutput small(full);
    FastaRecordSink failing(small);
    // The output's failure surfaces from `consume` itself, with the output's own message.
    auto r = failing.consume(FastqRecord{"x", std::string(20000, 'T'), ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "disk full");
}

// In the empty frame, 'L','R','R' is followed by version 1, then n = 0 and two zero sub-stream
// sizes: seven bytes in all. The bad list holds, in order: a wrong magic byte, version 2, a frame
// cut after the magic, n = 1 with an empty lengths sub-stream, and a frame cut after the version.
TEST(ReferenceContainer, framing_rules) {
    // n = 0, empty lengths and empty bases sub-streams: an empty frame.
    const Bytes empty = {'L', 'R', 'R', 1, 0, 0, 0};
    auto r = parse_reference_container(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->contigs.empty());
    // Bytes after the bases sub-stream are ignored.
    Bytes tail = empty;
    tail.push_back(0x77);
    EXPECT_TRUE(parse_reference_container(tail).ok());
    // Bad magic, version, cut container, and n = 1 with no lengths.
    const std::vector<Bytes> bad = {
        {'L', 'R', 'X', 1, 0, 0, 0}, {'L', 'R', 'R', 2, 0, 0, 0}, {'L', 'R', 'R'}, {'L', 'R', 'R', 1, 1, 0, 0}, {'L', 'R', 'R', 1}};
    for (const Bytes& b : bad) {
        auto e = parse_reference_container(b);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().to_string(), "malformed lroverlap block");
    }
}

// Seven bits per byte, low group first, high bit set while more follow. 300 becomes 0xAC 0x02.
void put_varint(Bytes& b, uint64_t v) {
    while (v >= 0x80) {
        b.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
}

// "LRR" v1 with n contigs, the given varint lengths and bases.
Bytes container(uint64_t n, const std::vector<uint64_t>& lengths, const std::string& bases) {
    // Each sub-stream is written as its raw size. A non-empty one is followed by its order-0 rANS
    // coded size and bytes.
    Bytes out = {'L', 'R', 'R', 1};
    put_varint(out, n);
    Bytes lb;
    for (uint64_t l : lengths) put_varint(lb, l);
    for (const Bytes& sub : {lb, Bytes(bases.begin(), bases.end())}) {
        put_varint(out, sub.size());
        // An empty sub-stream is just a zero size, the form the empty frame above uses.
        if (sub.empty()) continue;
        auto coded = rans_encode(sub, RansOrder::Order0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void.
        EXPECT_TRUE(coded.ok());
        put_varint(out, coded->size());
        out.insert(out.end(), coded->begin(), coded->end());
    }
    return out;
}

// Lengths 4, 0 and 2 take "ACGT", "" and "TT", using exactly the six bases. The bad containers
// are, in order: one base left over, one base short, a base with no contig, two contigs with one
// length, and a length of UINT64_MAX against four bases. These content errors report the LrOverlap
// kind.
TEST(ReferenceContainer, contigs_must_use_up_the_bases_exactly) {
    auto ok = parse_reference_container(container(3, {4, 0, 2, 99}, "ACGTTT"));
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    ASSERT_EQ(ok->contigs.size(), 3u);  // the fourth length is ignored
    EXPECT_EQ(std::string(ok->contigs[0].begin(), ok->contigs[0].end()), "ACGT");
    EXPECT_TRUE(ok->contigs[1].empty());
    EXPECT_EQ(std::string(ok->contigs[2].begin(), ok->contigs[2].end()), "TT");
    for (const Bytes& bad : {container(2, {4, 2}, "ACGTTTA"), container(2, {4, 2}, "ACGTT"),
                             container(0, {}, "A"), container(2, {4}, "ACGT"),
                             container(1, {UINT64_MAX}, "ACGT")}) {
        auto r = parse_reference_container(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::LrOverlap);
    }
}

}  // namespace
}  // namespace zelk
