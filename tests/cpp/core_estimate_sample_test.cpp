// FASTQ sampling of the estimate: plain, gzip, multi-member gzip and BGZF
// input give the same sample; record parsing rules; the exact I/O errors of
// malformed text and damaged gzip; a seeded truncate/flip loop.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "allocation_probe.h"
#include "core/estimate/estimate.h"
#include "support/fastq.h"
#include "support/memory_streams.h"

namespace zelk {
namespace {

using test::MemoryInput;

// Copies the string's characters one for one into bytes, so FASTQ text can be fed to the readers
// without any encoding step.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One gzip member of `data` (zlib's gzip wrapper).
std::vector<uint8_t> gzip_member(const uint8_t* data, size_t n) {
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
    // default allocator.
    z_stream zs{};
    // A window of 15 plus 16 asks deflate for a gzip header and trailer rather than a zlib one.
    // Level 6 and memLevel 8 are zlib's usual settings.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound bounds the output of a single deflate call over all n bytes. The extra 64 bytes
    // are margin, so the one Z_FINISH call below must reach Z_STREAM_END in one pass.
    std::vector<uint8_t> out(deflateBound(&zs, n) + 64);
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes deflate actually wrote.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Concatenates independent gzip members, each over the next member_len bytes of data. For example,
// 2500 bytes with member_len 1000 give members over 1000, 1000 and 500 bytes. Empty data gives no
// member at all.
std::vector<uint8_t> gzip_members(const std::vector<uint8_t>& data, size_t member_len) {
    std::vector<uint8_t> out;
    for (size_t p = 0; p < data.size(); p += member_len) {
        auto m = gzip_member(data.data() + p, std::min(member_len, data.size() - p));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

// Appends the low n bytes of v, least significant first. For example, v = 0x1234 with n = 2
// appends 0x34 and then 0x12.
void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// BGZF: gzip members of at most 64 KiB with the "BC" extra field holding the
// member size, closed by the empty end-of-file member.
std::vector<uint8_t> bgzf(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    auto block = [&](const uint8_t* p, size_t n) {
        z_stream zs{};
        // A window of -15 asks for raw deflate with no wrapper, because the gzip header and
        // trailer of each block are written by hand below.
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<uint8_t> raw(deflateBound(&zs, n) + 64);
        zs.next_in = const_cast<uint8_t*>(p);
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = raw.data();
        zs.avail_out = static_cast<uInt>(raw.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        raw.resize(zs.total_out);
        deflateEnd(&zs);
        // The fixed 16 bytes of the member header, including the "BC" subfield. The two-byte size
        // written next makes 18 header bytes in all.
        const uint8_t head[] = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0};
        out.insert(out.end(), head, head + sizeof head);
        // The stored block size is the whole member length minus one: 18 header bytes, the raw
        // data and 8 trailer bytes. For example, 100 raw bytes are stored as 125.
        put_le(out, 18 + raw.size() + 8 - 1, 2);
        out.insert(out.end(), raw.begin(), raw.end());
        // The trailer holds the CRC-32 of the uncompressed bytes and then their count. For the
        // empty block, crc32 over no data returns its initial value 0.
        put_le(out, crc32(0, p, static_cast<uInt>(n)), 4);
        put_le(out, n, 4);
    };
    // Cuts the input into 60000-byte slices. This keeps each member, compressed or not, within the
    // 64 KiB that the two-byte size field allows.
    for (size_t p = 0; p < data.size(); p += 60000) block(data.data() + p, std::min<size_t>(60000, data.size() - p));
    // The empty end-of-file member is always appended, so bgzf of empty input is exactly that one
    // member.
    block(nullptr, 0);
    return out;
}

// Writes each read as four LF-terminated lines with a bare "+" separator. This is the normalised
// form that the sample's raw_bytes is measured against.
std::string fastq_text(const std::vector<test::FastqRead>& reads) {
    std::string s;
    for (const auto& r : reads) s += "@" + r.name + "\n" + r.sequence + "\n+\n" + r.quality + "\n";
    return s;
}

// Opens the input, which detects the compression, and turns a failure there into the sample's
// error. Otherwise it samples up to cap records. max_chunk is passed to MemoryInput to limit how
// many bytes each source read returns.
ArchiveResult<FastqSample> sample_of(const std::vector<uint8_t>& data, uint64_t cap = SAMPLE_BATCH_MAX,
                                     size_t max_chunk = SIZE_MAX) {
    auto in = open_fastq_input(std::make_unique<MemoryInput>(data, max_chunk));
    if (!in.ok()) return make_err(std::move(in).error());
    return read_fastq_sample(**in, cap);
}

// Records a failed sample as a test failure along with its error text. It then returns an empty
// sample, so the caller's own checks fail instead of reading from an error.
FastqSample sample_ok(const std::vector<uint8_t>& data, uint64_t cap = SAMPLE_BATCH_MAX) {
    auto s = sample_of(data, cap);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return s.ok() ? std::move(s).value() : FastqSample{};
}

// Compares names, name boundaries, lengths, bases, qualities, the raw byte count and the exhausted
// flag. Two inputs count as the same sample only if all of these agree.
void expect_same(const FastqSample& a, const FastqSample& b) {
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.name_ends, b.name_ends);
    EXPECT_EQ(a.lengths, b.lengths);
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.quality, b.quality);
    EXPECT_EQ(a.raw_bytes, b.raw_bytes);
    EXPECT_EQ(a.exhausted, b.exhausted);
}

// Expects a failure of kind Io and returns its text. On an unexpected success it returns an empty
// string, so the caller's text comparison fails as well.
std::string error_text(const ArchiveResult<FastqSample>& r) {
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    return r.error().to_string();
}

TEST(EstimateSample, compressed_forms_give_the_plain_sample) {
    // Three read sets of different shapes go through every compressed form.
    for (auto reads : {test::illumina_reads(), test::hiseq_reads(), test::nanopore_reads()}) {
        const std::string text = fastq_text(reads);
        const auto plain = bytes_of(text);
        const FastqSample want = sample_ok(plain);
        ASSERT_EQ(want.records(), reads.size());
        EXPECT_TRUE(want.exhausted);
        // raw_bytes equals the length of the normalised text, whichever container the text came
        // in.
        EXPECT_EQ(want.raw_bytes, text.size());
        for (size_t i = 0; i < reads.size(); ++i) ASSERT_EQ(want.name(i), reads[i].name);

        expect_same(sample_ok(gzip_member(plain.data(), plain.size())), want);
        expect_same(sample_ok(gzip_members(plain, 1000)), want);  // boundaries fall inside records
        expect_same(sample_ok(bgzf(plain)), want);
        // One byte per read of the source: the peek and every buffer refill
        // repeat short reads.
        auto slow = sample_of(bgzf(plain), SAMPLE_BATCH_MAX, 1);
        ASSERT_TRUE(slow.ok());
        expect_same(*slow, want);
    }
}

TEST(EstimateSample, empty_inputs_are_exhausted_with_no_records) {
    // Empty input arrives as nothing at all, as a gzip member over nothing, and as BGZF holding
    // only its end-of-file member.
    for (const auto& data : {std::vector<uint8_t>{}, gzip_member(nullptr, 0), bgzf({})}) {
        FastqSample s = sample_ok(data);
        EXPECT_EQ(s.records(), 0u);
        EXPECT_TRUE(s.exhausted);
        EXPECT_EQ(s.raw_bytes, 0u);
    }
    // A one-byte input that is not '@'.
    EXPECT_EQ(error_text(sample_of(bytes_of("x"))), "invalid name prefix");
}

TEST(EstimateSample, record_cap_stops_and_reports_not_exhausted) {
    const auto data = bytes_of("@a\nAC\n+\nII\n@b\nGT\n+\nII\n@c\nTT\n+\nII\n");
    struct Case {
        uint64_t cap;
        size_t records;
        bool exhausted;
    };
    // Cap 0 still yields one record, so at least one record is taken. Caps 1 to 3 stop after that
    // many records with exhausted false, even when 3 is every record, because the end is not
    // looked for. Cap 4 runs into the end of the input and reports exhausted.
    for (Case c : {Case{0, 1, false}, Case{1, 1, false}, Case{2, 2, false}, Case{3, 3, false}, Case{4, 3, true}}) {
        FastqSample s = sample_ok(data, c.cap);
        EXPECT_EQ(s.records(), c.records) << c.cap;
        EXPECT_EQ(s.exhausted, c.exhausted) << c.cap;
    }
}

TEST(EstimateSample, name_and_description_are_stored_with_one_space) {
    struct Case {
        const char* line;
        const char* stored;
        uint64_t raw;  // name line's share of raw_bytes, '@' and line feed included
    };
    // Worked cases. "@r1\tdesc" is stored as "r1 desc" with a raw share of 9: the '@', 7 stored
    // bytes and the LF. Only the first separator becomes a space, so "@r1\t\tx" keeps its second
    // tab and gives 7. A trailing separator is dropped and counts nothing.
    const Case cases[] = {
        {"@r1", "r1", 4},
        {"@r1 desc here", "r1 desc here", 14},
        {"@r1\tdesc", "r1 desc", 9},
        {"@r1 ", "r1", 4},
        {"@r1\t", "r1", 4},
        {"@r1\t\tx", "r1 \tx", 7},
        {"@", "", 2},
    };
    for (const Case& c : cases) {
        FastqSample s = sample_ok(bytes_of(std::string(c.line) + "\nACGT\n+\nIIII\n"));
        ASSERT_EQ(s.records(), 1u) << c.line;
        EXPECT_EQ(s.name(0), c.stored) << c.line;
        // The rest of each record adds "ACGT\n" (5), "+\n" (2) and "IIII\n" (5) to the name line's
        // share.
        EXPECT_EQ(s.raw_bytes, c.raw + 5 + 2 + 5) << c.line;
    }
}

TEST(EstimateSample, crlf_and_repeated_plus_name_match_lf) {
    const std::string lf = "@r1 d\nACGT\n+\nIIII\n@r2\nGG\n+\nII\n";
    // The same records with CRLF endings and a "+" line that repeats the name. expect_same also
    // compares raw_bytes, so the CRs and the repeated name add nothing to the count.
    const std::string crlf = "@r1 d\r\nACGT\r\n+r1 d\r\nIIII\r\n@r2\r\nGG\r\n+\r\nII\r\n";
    expect_same(sample_ok(bytes_of(crlf)), sample_ok(bytes_of(lf)));
    FastqSample s = sample_ok(bytes_of(lf));
    // raw_bytes counts the normalised text, one LF per line.
    EXPECT_EQ(s.raw_bytes, lf.size());
    // No final line feed: the last line ends at the end of the input.
    expect_same(sample_ok(bytes_of(lf.substr(0, lf.size() - 1))), s);
}

TEST(EstimateSample, malformed_records_fail_with_their_io_error) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The cases: a first record without '@', a second record starting with '>', a '-' separator,
    // input ending after the sequence line, input ending inside the sequence line, and input
    // ending after the name line.
    const Case cases[] = {
        {"r1\nACGT\n+\nIIII\n", "invalid name prefix"},
        {"@r1\nACGT\n+\nIIII\n>r2\nAC\n+\nII\n", "invalid name prefix"},
        {"@r1\nACGT\n-\nIIII\n", "invalid description prefix"},
        {"@r1\nACGT\n", "failed to fill whole buffer"},
        {"@r1\nACGT", "failed to fill whole buffer"},
        {"@r1", "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(sample_of(bytes_of(c.text))), c.error) << c.text;
        // The same through gzip.
        auto plain = bytes_of(c.text);
        // Decompression adds no error of its own here: the parser's message comes out unchanged.
        EXPECT_EQ(error_text(sample_of(gzip_member(plain.data(), plain.size()))), c.error) << c.text;
    }
}

TEST(EstimateSample, input_ending_after_plus_line_gives_empty_quality) {
    // The second record stops right after its "+" line, with no quality line at all.
    FastqSample s = sample_ok(bytes_of("@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\n"));
    ASSERT_EQ(s.records(), 2u);
    // quality holds only the first record's 4 bytes while lengths[1] is still 4, so a missing
    // quality line is not padded.
    EXPECT_EQ(s.quality.size(), 4u);
    EXPECT_EQ(s.lengths[1], 4u);
    EXPECT_TRUE(s.exhausted);
}

TEST(EstimateSample, damaged_gzip_is_an_io_error) {
    const auto plain = bytes_of(fastq_text(test::illumina_reads(200)));
    const auto gz = gzip_member(plain.data(), plain.size());

    // Cut inside the one member.
    for (size_t cut : {size_t{2}, size_t{5}, size_t{10}, gz.size() / 2, gz.size() - 1}) {
        // Cuts at 2, 5 and 10 bytes fall inside the gzip header, half falls inside the deflate
        // data, and size - 1 falls inside the trailer. Each reports the same truncation message.
        std::vector<uint8_t> part(gz.begin(), gz.begin() + cut);
        EXPECT_EQ(error_text(sample_of(part)), "truncated gzip stream") << cut;
    }
    // Bytes after a member that do not start another one.
    auto trailing = gz;
    for (uint8_t b : bytes_of("garbage")) trailing.push_back(b);
    // rfind with position 0 only matches at the start, so this checks that the error text begins
    // with "invalid gzip data".
    EXPECT_EQ(error_text(sample_of(trailing)).rfind("invalid gzip data", 0), 0u);
    // A damaged data check.
    auto bad_crc = gz;
    // The gzip trailer is 8 bytes, the CRC-32 followed by the length. size - 6 is the CRC's third
    // byte, so the data itself decodes but its check fails.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    EXPECT_EQ(error_text(sample_of(bad_crc)), "invalid gzip data: incorrect data check");
    // A bad compression method byte.
    auto bad_method = gz;
    // Byte 2 of a gzip header is the compression method, and only 8 (deflate) is defined.
    bad_method[2] = 7;
    EXPECT_EQ(error_text(sample_of(bad_method)).rfind("invalid gzip data", 0), 0u);
}

// `head`, then `fill` repeated `count` times, then `tail`, generated as read;
// counts the bytes handed out.
class GeneratedInput final : public InputStream {
public:
    // served refers to the caller's counter, which must outlive the stream. Bytes are produced by
    // position and nothing is stored, so the 1 GiB cases below cost no memory here.
    GeneratedInput(std::string head, char fill, uint64_t count, std::string tail, uint64_t& served)
        : head_(std::move(head)), tail_(std::move(tail)), fill_(fill), count_(count), served_(served) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        // Positions below the head's size come from head. The next count positions are fill, and
        // the rest are tail. For example, head "@r\n" with count 5 serves fill at positions 3 to 7
        // and tail from position 8 on.
        const uint64_t total = head_.size() + count_ + tail_.size();
        size_t n = 0;
        for (; n < cap && pos_ < total; ++n, ++pos_) {
            if (pos_ < head_.size())
                dst[n] = static_cast<uint8_t>(head_[pos_]);
            else if (pos_ < head_.size() + count_)
                dst[n] = static_cast<uint8_t>(fill_);
            else
                dst[n] = static_cast<uint8_t>(tail_[pos_ - head_.size() - count_]);
        }
        // A read at or past the total returns 0, and 0 marks the end of the input.
        served_ += n;
        return n;
    }

private:
    std::string head_, tail_;
    char fill_;
    uint64_t count_;
    uint64_t pos_ = 0;
    uint64_t& served_;
};

TEST(EstimateSample, a_line_longer_than_the_sample_limit_is_refused_as_it_passes_it) {
    const uint64_t limit = SAMPLE_BASES_MAX;
    // The message spells out the limit, so it matches only while SAMPLE_BASES_MAX is 268435456.
    const std::string error = "FASTQ line longer than the sampling limit of 268435456 bytes";
    struct Case {
        const char* what;
        std::string head;
        char fill;
        uint64_t count;
        std::string tail;
        const char* error;  // nullptr: sampled
    };
    // 1 << 30 is far beyond the limit for each of the three line kinds. limit + 1 is the first
    // length refused. A line of exactly the limit ending in CR LF is accepted, and its CR is not
    // counted in the length.
    const Case cases[] = {
        // A name line of 1 GiB with no line feed.
        {"name", "@", 'A', uint64_t{1} << 30, "", error.c_str()},
        {"sequence", "@r\n", 'A', uint64_t{1} << 30, "\n+\nI\n", error.c_str()},
        {"quality", "@r\nACGT\n+\n", 'I', uint64_t{1} << 30, "\n", error.c_str()},
        {"sequence one over", "@r\n", 'A', limit + 1, "\n+\nI\n", error.c_str()},
        // Exactly the limit, with a carriage return, is one sampled record.
        {"sequence at the limit", "@r\n", 'A', limit, "\r\n+\nI\n", nullptr},
    };
    for (const Case& c : cases) {
        uint64_t served = 0;
        auto in = open_fastq_input(std::make_unique<GeneratedInput>(c.head, c.fill, c.count, c.tail, served));
        ASSERT_TRUE(in.ok()) << c.what;
        // Resetting the probe here means the bound below covers only the allocations made while
        // sampling.
        test::reset_largest_allocation();
        // A cap of 10 records. None of these inputs holds more than one record.
        auto s = read_fastq_sample(**in, 10);
        // The line's buffer never outgrows the bound (no doubling past it).
        EXPECT_LE(test::largest_allocation(), limit + 2) << c.what;
        if (c.error) {
            ASSERT_FALSE(s.ok()) << c.what;
            EXPECT_EQ(s.error().to_string(), c.error) << c.what;
            // Stopped within a read buffer or two of the limit.
            EXPECT_LT(served, limit + 64 * 1024) << c.what;
        } else {
            ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().to_string();
            ASSERT_EQ(s->records(), 1u);
            EXPECT_EQ(s->lengths[0], limit);
            EXPECT_FALSE(s->exhausted);  // the sample is full: nothing more is read
        }
    }
}

// A source whose read fails after some bytes: the failure passes up unchanged.
class FailingInput final : public InputStream {
public:
    // Hands out data in as many reads as the caller's buffer allows. Where a well-behaved stream
    // would report the end, it fails with errno 5 instead, on this read and on every read after
    // it.
    explicit FailingInput(std::vector<uint8_t> data) : data_(std::move(data)) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        if (pos_ >= data_.size()) return make_err(ArchiveError(IoError::from_errno(5)));
        size_t n = std::min(cap, data_.size() - pos_);
        std::memcpy(dst, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

TEST(EstimateSample, source_read_errors_pass_up) {
    // The text stops inside the second record, so sampling must read to the end and meet the
    // failure.
    const auto plain = bytes_of("@r1\nACGT\n+\nIIII\n@r2\nAC");
    // The gzip form compresses only the first 20 bytes: the first record (16 bytes) and "@r2\n".
    // The member ends, and the next source read fails.
    for (const auto& data : {plain, gzip_member(plain.data(), 20)}) {
        auto in = open_fastq_input(std::make_unique<FailingInput>(data));
        ASSERT_TRUE(in.ok());
        auto s = read_fastq_sample(**in, 100);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().to_string(), IoError::from_errno(5).to_string());
    }
    // A failure during the peek.
    auto in = open_fastq_input(std::make_unique<FailingInput>(std::vector<uint8_t>{}));
    ASSERT_FALSE(in.ok());
}

TEST(EstimateSample, truncated_and_flipped_inputs_never_crash) {
    const auto plain = bytes_of(fastq_text(test::hiseq_reads(60)));
    const auto gz = gzip_members(plain, 700);
    // A fixed seed makes every run of the loop replay the same inputs.
    std::mt19937 rng(7);
    for (const auto* src : {&plain, &gz}) {
        for (int i = 0; i < 150; ++i) {
            // Keeps a prefix whose length runs from 0 up to the full size inclusive.
            std::vector<uint8_t> d(src->begin(), src->begin() + static_cast<long>(rng() % (src->size() + 1)));
            // Odd iterations also flip one bit somewhere in the kept prefix.
            if (!d.empty() && (i & 1)) d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            // A record cap from 1 to 80 and a source read size from 1 to 5000 bytes.
            auto s = sample_of(d, 1 + rng() % 80, 1 + rng() % 5000);
            if (s.ok()) {
                EXPECT_LE(s->records(), 80u);
                uint64_t sum = 0;
                for (uint32_t l : s->lengths) sum += l;
                // These invariants must hold for any sample that succeeds: the lengths sum to the
                // stored bases, and there is one name end per record.
                EXPECT_EQ(sum, s->sequence.size());
                EXPECT_EQ(s->name_ends.size(), s->records());
            } else {
                EXPECT_EQ(s.error().kind(), ErrorKind::Io);
            }
        }
    }
}

}  // namespace
}  // namespace zelk
