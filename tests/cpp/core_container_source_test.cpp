/*
 * Exercises the byte sources an archive is read through: ArchiveSource over memory, a file path or
 * a raw descriptor, BufferedSource wrapped around one, StreamReader over a test stream, and the
 * read_growing and skip_bytes helpers. Reads go through read or read_exact, and seeks go through
 * seek_absolute, seek_relative or seek_end. The tests pin down what happens at and past the end of
 * the data. A short read returns a count, while read_exact fails with end_of_input set, and a bad
 * seek leaves the position where it was. A memory source rejects bad seeks with a fixed message,
 * while file and descriptor sources carry the OS errno text. The tests also check that dropping a
 * file source closes its descriptor exactly once, even after a move.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/container/source.h"
#include "core_container_readers.h"

namespace {

using namespace zelk;
using namespace zelk::test;

// Byte i is (i*7 + 1) mod 256, so byte 0 is 1 and byte 37 is 4. Because 7 is odd, no value repeats
// within 256 bytes, so reading from a position off by less than 256 shows up as a wrong byte.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Error texts are compared verbatim. kEof is the text of a read_exact that runs out of data, and
// kBadSeek is the text for a seek that a memory source refuses.
const std::string kEof = "failed to fill whole buffer";
const std::string kBadSeek = "invalid seek to a negative or overflowing position";

// --------------------------------------------------------------- Bytes source

TEST(ArchiveSource, bytes_reads_stop_at_the_end) {
    // Position 98 in 100 bytes leaves 2 bytes, so a read of 10 must stop short rather than fail.
    auto src = ArchiveSource::from_bytes(counting(100));
    ASSERT_TRUE(src.seek_absolute(98).ok());
    uint8_t buf[10];
    auto n = src.read(buf, 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(buf[0], counting(100)[98]);
    // At the end a plain read reports 0 bytes as success; only read_exact turns running out into
    // an error.
    auto again = src.read(buf, 10);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);

    ASSERT_TRUE(src.seek_absolute(98).ok());
    // A failed read_exact carries two things: the end_of_input flag and an Io error with the kEof
    // text.
    auto ex = src.read_exact(buf, 10);
    ASSERT_FALSE(ex.ok());
    EXPECT_TRUE(ex.error().end_of_input);
    EXPECT_EQ(ex.error().error.kind(), ErrorKind::Io);
    EXPECT_EQ(ex.error().error.to_string(), kEof);
}

TEST(ArchiveSource, bytes_seeks) {
    auto src = ArchiveSource::from_bytes(counting(10));
    // On 10 bytes, seek_end(-12) would land at -2, which is refused.
    auto e = src.seek_end(-12);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), ErrorKind::Io);
    EXPECT_EQ(e.error().to_string(), kBadSeek);

    // A memory source accepts a position past its end and reports it back. Reads there give 0
    // bytes, and read_exact fails with kEof.
    auto far = src.seek_absolute(1000);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(*far, 1000u);
    uint8_t b;
    auto n = src.read(&b, 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    auto ex = src.read_exact(&b, 1);
    ASSERT_FALSE(ex.ok());
    EXPECT_EQ(ex.error().error.to_string(), kEof);

    auto end = src.seek_end(0);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 10u);
    // A delta of -10 from a 10-byte end lands exactly on 0, which is allowed.
    auto back = src.seek_end(-10);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, 0u);
}

TEST(ArchiveSource, bytes_invalid_relative_seek_leaves_position) {
    auto src = ArchiveSource::from_bytes(counting(10));
    // A relative seek to -1 fails, and the following read shows the position stayed at 0.
    auto r = src.seek_relative(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kBadSeek);
    uint8_t b;
    ASSERT_TRUE(src.read_exact(&b, 1).ok());
    EXPECT_EQ(b, counting(10)[0]);  // still at 0

    // The most negative delta from position 0 must fail without wrapping; the error text is
    // checked on the same line.
    ASSERT_TRUE(src.seek_relative(std::numeric_limits<int64_t>::min()).error().to_string() == kBadSeek);
    // Starting at 2^64 - 6, a delta of +10 would overflow uint64_t and fails. A delta of +5
    // reaches 2^64 - 1 exactly and succeeds.
    ASSERT_TRUE(src.seek_absolute(std::numeric_limits<uint64_t>::max() - 5).ok());
    auto over = src.seek_relative(10);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), kBadSeek);
    auto to_max = src.seek_relative(5);  // exactly 2^64 - 1 is allowed
    ASSERT_TRUE(to_max.ok());
    EXPECT_EQ(*to_max, std::numeric_limits<uint64_t>::max());
    // At the largest position a read yields 0 bytes, not an error.
    EXPECT_EQ(*src.read(&b, 1), 0u);
}

// --------------------------------------------------------------- File source

TEST(ArchiveSource, file_reads_and_seeks) {
    // The file source is checked against the same 100 counting bytes.
    TempFile f(counting(100));
    auto opened = ArchiveSource::open_file(f.path());
    ASSERT_TRUE(opened.ok());
    ArchiveSource src = std::move(opened).value();
    EXPECT_TRUE(src.is_file());
    // seek_end(0) returns the file length, 100, and seek_end(-12) returns 100 - 12 = 88.
    EXPECT_EQ(*src.seek_end(0), 100u);
    EXPECT_EQ(*src.seek_end(-12), 88u);
    uint8_t buf[20];
    auto ex = src.read_exact(buf, 12);
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(buf[0], counting(100)[88]);
    ASSERT_TRUE(src.seek_absolute(98).ok());
    auto short_read = src.read_exact(buf, 10);
    ASSERT_FALSE(short_read.ok());
    EXPECT_TRUE(short_read.error().end_of_input);
    EXPECT_EQ(short_read.error().error.to_string(), kEof);
    // The failed read_exact at 98 consumed the 2 bytes that were there, leaving the position at
    // 100, so a delta of -50 lands at 50.
    EXPECT_EQ(*src.seek_relative(-50), 50u);
}

// For a file the OS decides seek errors, so the text is the errno message (EINVAL, 22) rather than
// kBadSeek.
TEST(ArchiveSource, file_seek_errors_carry_errno) {
    TempFile f(counting(10));
    ArchiveSource src = std::move(ArchiveSource::open_file(f.path())).value();
    auto neg = src.seek_end(-12);
    ASSERT_FALSE(neg.ok());
    EXPECT_EQ(neg.error().kind(), ErrorKind::Io);
    EXPECT_EQ(neg.error().to_string(), "Invalid argument (os error 22)");
    // 2^63 is one past the largest signed 64-bit value, so the OS refuses it with EINVAL. The
    // memory source accepts such a position.
    auto huge = src.seek_absolute(uint64_t{1} << 63);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().to_string(), "Invalid argument (os error 22)");
}

TEST(ArchiveSource, open_and_read_errors_carry_errno) {
    // An open failure keeps the raw errno reachable through io(), alongside the formatted text.
    auto missing = ArchiveSource::open_file("/nonexistent/zelk/archive");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    ASSERT_NE(missing.error().io(), nullptr);
    EXPECT_EQ(missing.error().io()->os_errno, ENOENT);

    // Opening a directory succeeds; only the read fails, with EISDIR. That failure is an OS error,
    // so end_of_input stays false.
    auto dir = ArchiveSource::open_file("/");
    ASSERT_TRUE(dir.ok());
    uint8_t b[4];
    auto r = dir->read_exact(b, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().end_of_input);
    EXPECT_EQ(r.error().error.to_string(), "Is a directory (os error 21)");
}

// After the inner scope ends, the descriptor must be closed. fcntl(F_GETFD) on a closed descriptor
// returns -1 with EBADF.
TEST(ArchiveSource, dropping_closes_the_descriptor) {
    TempFile f(counting(10));
    int fd;
    {
        ArchiveSource src = std::move(ArchiveSource::open_file(f.path())).value();
        fd = src.fd();
        ASSERT_GE(fd, 0);
        // A failed seek must neither close nor lose the descriptor before the move.
        ASSERT_FALSE(src.seek_end(-100).ok());  // a failed operation first
        ArchiveSource moved = std::move(src);     // the moved-from source owns nothing
        EXPECT_EQ(moved.fd(), fd);
    }
    // errno is cleared so that the EBADF check reflects this fcntl call alone.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// --------------------------------------------------------------- buffered forms

// Random reads and seeks on the buffered and plain sources against a model
// position: every byte read must be the byte at the model position.
TEST(BufferedSource, random_reads_and_seeks_agree_with_a_model) {
    // Every seekable form from the readers header is driven through the same random sequence over
    // 50000 counting bytes.
    const std::vector<uint8_t> data = counting(50000);
    for (Form form : kSeekableForms) {
        SCOPED_TRACE(form_name(form));
        ReaderBox box(form, data);
        SeekableReader& src = *box.seekable();
        // A fixed seed makes each failing step reproducible.
        std::mt19937 rng(5);
        uint64_t pos = 0;
        std::vector<uint8_t> buf(20000);
        for (int step = 0; step < 3000; ++step) {
            // Of the six outcomes, 0 and 1 use read_exact, making it twice as likely. Outcome 2 is
            // a plain read, 3 a relative seek, 4 an absolute seek and 5 a seek from the end.
            switch (rng() % 6) {
                case 0:
                case 1: {
                    // One time in three the length is up to 19999 bytes, enough to span buffer
                    // refills; otherwise it is under 40.
                    size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 40;
                    auto r = src.read_exact(buf.data(), n);
                    // The read fits only if it ends at or before byte 50000. For example, at pos
                    // 49990, n = 10 fits and n = 11 must fail.
                    if (pos + n <= data.size()) {
                        ASSERT_TRUE(r.ok());
                        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + n, data.begin() + pos));
                        pos += n;
                    } else {
                        ASSERT_FALSE(r.ok());
                        ASSERT_TRUE(r.error().end_of_input);
                        ASSERT_TRUE(src.seek_absolute(pos).ok());  // position now unspecified: restore
                    }
                    break;
                }
                case 2: {
                    // A plain read may return fewer bytes than asked, so the model advances by the
                    // returned count.
                    size_t n = rng() % 100;
                    auto r = src.read(buf.data(), n);
                    ASSERT_TRUE(r.ok());
                    ASSERT_LE(*r, n);
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + *r, data.begin() + pos));
                    pos += *r;
                    break;
                }
                case 3: {
                    // The delta is drawn from -1000 to 999 and clamped so the model position never
                    // goes below 0. A forward delta may pass the end, which later reads must
                    // handle.
                    int64_t d = static_cast<int64_t>(rng() % 2000) - 1000;
                    if (static_cast<int64_t>(pos) + d < 0) d = -static_cast<int64_t>(pos);
                    auto r = src.seek_relative(d);
                    ASSERT_TRUE(r.ok()) << r.error().to_string();
                    pos += d;
                    ASSERT_EQ(*r, pos);
                    break;
                }
                case 4: {
                    // Draws an absolute target from 0 to 49999.
                    pos = rng() % data.size();
                    ASSERT_EQ(*src.seek_absolute(pos), pos);
                    break;
                }
                case 5: {
                    // The delta lies between -49999 and 0, so the expected position lies between 1
                    // and 50000.
                    int64_t d = -static_cast<int64_t>(rng() % data.size());
                    pos = data.size() + d;
                    ASSERT_EQ(*src.seek_end(d), pos);
                    break;
                }
            }
        }
    }
}

TEST(BufferedSource, relative_seek_overflowing_with_buffered_bytes) {
    // With bytes buffered, delta - remaining does not fit: the source goes
    // back by the remainder first, then the out-of-range seek fails.
    BufferedSource src(ArchiveSource::from_bytes(counting(100)));
    // Reading 4 bytes fills the buffer, so bytes beyond position 4 are held but not yet consumed.
    uint8_t b[4];
    ASSERT_TRUE(src.read_exact(b, 4).ok());
    auto r = src.seek_relative(std::numeric_limits<int64_t>::min());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kBadSeek);
    ASSERT_TRUE(src.read_exact(b, 1).ok());
    EXPECT_EQ(b[0], counting(100)[4]);  // the logical position survived
}

TEST(BufferedSource, failed_relative_seek_keeps_logical_position) {
    // After 10 bytes, a delta of -11 would land at -1. It must fail while keeping the logical
    // position at 10, even with bytes still buffered.
    BufferedSource src(ArchiveSource::from_bytes(counting(100)));
    uint8_t b[10];
    ASSERT_TRUE(src.read_exact(b, 10).ok());
    auto r = src.seek_relative(-11);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kBadSeek);
    ASSERT_TRUE(src.read_exact(b, 1).ok());
    EXPECT_EQ(b[0], counting(100)[10]);
}

TEST(BufferedSource, served_reads_do_not_touch_the_source) {
    // A non-blocking pipe with its writer still open: any read that reaches
    // the source after the data is drained fails with EAGAIN, so the reads
    // that succeed were served from the buffer.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Non-blocking mode makes a read of the empty pipe fail with EAGAIN instead of waiting on the
    // open writer.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::vector<uint8_t> data = counting(300);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), 300);
    // from_fd wraps a descriptor that cannot seek, so the buffer is the only place already-read
    // bytes can come from.
    BufferedSource src(ArchiveSource::from_fd(fds[0]));
    uint8_t b[100];
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(src.read_exact(b, 100).ok());
        EXPECT_EQ(b[0], data[100 * i]);
    }
    // The buffer is empty and the writer is still open, so this read reaches the pipe and gets
    // EAGAIN. That error is not the end of input.
    auto more = src.read_exact(b, 1);
    ASSERT_FALSE(more.ok());
    EXPECT_FALSE(more.error().end_of_input);
    EXPECT_EQ(more.error().error.to_string(), "Resource temporarily unavailable (os error 11)");
    ::close(fds[1]);
}

// --------------------------------------------------------------- streams

TEST(StreamReader, trickling_interrupted_stream_reads_whole) {
    const std::vector<uint8_t> data = counting(30000);
    // MemStream comes from the readers header. Whatever its extra arguments make it deliver per
    // call, read_exact must assemble the full requested lengths.
    MemStream s(data, 5, 3);
    StreamReader r(s);
    std::vector<uint8_t> out(30000);
    ASSERT_TRUE(r.read_exact(out.data(), 10).ok());
    ASSERT_TRUE(r.read_exact(out.data() + 10, 29990).ok());
    EXPECT_EQ(out, data);
    // consumed counts every byte handed out, here 10 + 29990.
    EXPECT_EQ(r.consumed(), 30000u);
    uint8_t b;
    // Once the stream is drained, read_exact reports the same end_of_input and kEof text as the
    // other sources.
    auto end = r.read_exact(&b, 1);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().end_of_input);
    EXPECT_EQ(end.error().error.to_string(), kEof);
}

TEST(StreamReader, os_error_is_not_end_of_input) {
    // The stream is configured to raise ENOSPC. An OS error during an 80-byte read_exact is
    // reported with its errno text and is not treated as end of input.
    MemStream s(counting(100), SIZE_MAX, 0, 50, ENOSPC);
    StreamReader r(s);
    uint8_t b[80];
    auto res = r.read_exact(b, 80);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(res.error().end_of_input);
    EXPECT_EQ(res.error().error.to_string(), "No space left on device (os error 28)");
}

// A limit of 2^40 on 1000 bytes must not reserve memory in proportion to the limit. The final
// capacity stays at or below 16384.
TEST(ReadGrowing, huge_limit_on_small_input_asks_for_little) {
    const std::vector<uint8_t> data = counting(1000);
    MemStream s(data);
    StreamReader r(s);
    std::vector<uint8_t> out;
    ASSERT_TRUE(read_growing(r, uint64_t{1} << 40, out).ok());
    EXPECT_EQ(out, data);
    EXPECT_LE(out.capacity(), 16384u);
}

// read_growing must stop at exactly 250001 bytes even though more data follows, leaving 300000 -
// 250001 = 49999 bytes in the reader.
TEST(ReadGrowing, grows_to_large_real_inputs_and_stops_at_limit) {
    const std::vector<uint8_t> data = counting(300000);
    SliceReader r(data.data(), data.size());
    std::vector<uint8_t> out;
    ASSERT_TRUE(read_growing(r, 250001, out).ok());
    ASSERT_EQ(out.size(), 250001u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_EQ(r.remaining(), data.size() - 250001);
    // Asking to skip 1000000 bytes skips only the 49999 that remain and returns that count.
    auto skipped = skip_bytes(r, 1000000);
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(*skipped, data.size() - 250001);
}

}  // namespace
