// Archive inputs: the byte readers every container structure is read through.
//
// `ByteReader` is the one interface the container readers (header, block
// frames, framed slices) consume. Four implementations:
//   - `ArchiveSource`: a read-only file descriptor or an owned copy of bytes,
//     seekable, unbuffered (random access reads it directly);
//   - `BufferedSource`: an `ArchiveSource` behind an 8 KiB buffer (inspect,
//     verify, the footer reader);
//   - `StreamReader`: a borrowed sequential `InputStream` behind an 8 KiB
//     buffer (the whole-archive decode);
//   - `SliceReader`: a borrowed in-memory byte range.
//
// Error contract: every failure is an `ArchiveError` of kind `Io`. Exact reads
// report separately whether the failure was the end of the input, because the
// container structures map "input ended" and "I/O failed" to different kinds.
// Reads interrupted by a signal (EINTR) are retried by every helper here and
// never reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes/error.h"
#include "core/container/io.h"

namespace zelk {

// Size of the read buffer of `BufferedSource` and `StreamReader`, and of the
// scratch buffer of skips.
constexpr size_t kReadBufferSize = 8192;

// The texts of the two self-made I/O errors.
extern const char* const kUnexpectedEofText;  // "failed to fill whole buffer"
extern const char* const kInvalidSeekText;    // "invalid seek to a negative or overflowing position"

// A failed exact read: `error` is the `Io` error to report (for the end of
// input: "failed to fill whole buffer"); `end_of_input` tells the two apart.
struct ReadError {
    ArchiveError error;
    bool end_of_input = false;
};

// True when an error is an interrupted system call (retried, never reported).
bool is_interrupted(const ArchiveError& e);

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads up to `cap` bytes into dst; 0 means the end of the input (or cap 0).
    // May fail with an EINTR `Io` error; callers use the helpers below, which retry.
    virtual ArchiveResult<size_t> read(uint8_t* dst, size_t cap) = 0;
    // Fills dst[0, n) exactly. A read returning 0 first fails with
    // end_of_input = true; bytes consumed so far stay consumed.
    virtual Result<Unit, ReadError> read_exact(uint8_t* dst, size_t n);
};

// Reads up to `limit` bytes into `out` (cleared first), stopping early at the
// end of the input. The buffer grows with the bytes that actually arrive (a
// small first chunk, then doubling), so a huge `limit` costs nothing unless the
// input really holds that many bytes. Returns the I/O error of a failed read
// (EINTR retried); a short result means the input ended.
ArchiveResult<Unit> read_growing(ByteReader& r, uint64_t limit, std::vector<uint8_t>& out);

// Reads and discards up to n bytes through an 8 KiB scratch buffer; returns
// the count actually skipped (less than n only when the input ended).
ArchiveResult<uint64_t> skip_bytes(ByteReader& r, uint64_t n);

// A reader that can also move: the archive source and its buffered form.
class SeekableReader : public ByteReader {
public:
    // Each returns the new position.
    virtual ArchiveResult<uint64_t> seek_absolute(uint64_t offset) = 0;
    virtual ArchiveResult<uint64_t> seek_relative(int64_t delta) = 0;
    virtual ArchiveResult<uint64_t> seek_end(int64_t delta) = 0;
};

// The seekable archive input: a read-only file or an owned copy of bytes.
// Move-only; destruction closes the descriptor (the close result is ignored).
class ArchiveSource final : public SeekableReader {
public:
    // Opens `path` read-only; failure is `Io` with the OS error number.
    static ArchiveResult<ArchiveSource> open_file(const std::string& path);
    // Takes ownership of an open descriptor positioned where reading starts.
    static ArchiveSource from_fd(int fd);
    // Takes the bytes (the caller's one copy); the position starts at 0.
    static ArchiveSource from_bytes(std::vector<uint8_t> data);

    ArchiveSource(ArchiveSource&& o) noexcept;
    ArchiveSource& operator=(ArchiveSource&& o) noexcept;
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;
    ~ArchiveSource() override;

    // File: one read(2) at the current offset. Bytes: copies from min(pos, len).
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;
    // File: lseek(SEEK_SET); an offset of 2^63 or more fails with EINVAL.
    // Bytes: any offset is accepted (reads there return end of input).
    ArchiveResult<uint64_t> seek_absolute(uint64_t offset) override;
    // Bytes: a result below 0 or above 2^64 - 1 fails with the invalid-seek
    // error and leaves the position unchanged.
    ArchiveResult<uint64_t> seek_relative(int64_t delta) override;
    // Bytes: a negative result fails with the invalid-seek error.
    ArchiveResult<uint64_t> seek_end(int64_t delta) override;

    bool is_file() const { return fd_ >= 0; }
    // The descriptor of a File source (-1 for Bytes); still owned by the source.
    int fd() const { return fd_; }

private:
    ArchiveSource() = default;
    int fd_ = -1;
    std::vector<uint8_t> data_;
    uint64_t pos_ = 0;
};

// An `ArchiveSource` behind an 8 KiB read buffer. Seeks discard the buffer.
class BufferedSource final : public SeekableReader {
public:
    explicit BufferedSource(ArchiveSource src);

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;
    Result<Unit, ReadError> read_exact(uint8_t* dst, size_t n) override;
    ArchiveResult<uint64_t> seek_absolute(uint64_t offset) override;
    ArchiveResult<uint64_t> seek_end(int64_t delta) override;
    // Relative to the logical position (the source is ahead by the buffered bytes).
    ArchiveResult<uint64_t> seek_relative(int64_t delta) override;

    ArchiveSource& source() { return src_; }

private:
    ArchiveSource src_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0;
    size_t filled_ = 0;
};

// A borrowed sequential `InputStream` behind an 8 KiB read buffer: the input
// of the whole-archive decode. The stream must outlive the reader.
class StreamReader final : public ByteReader {
public:
    explicit StreamReader(InputStream& in);

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;
    Result<Unit, ReadError> read_exact(uint8_t* dst, size_t n) override;

    // Bytes handed out so far (the logical position in the stream).
    uint64_t consumed() const { return consumed_; }

private:
    InputStream* in_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0;
    size_t filled_ = 0;
    uint64_t consumed_ = 0;
};

// A borrowed byte range read front to back. The bytes must outlive the reader.
class SliceReader final : public ByteReader {
public:
    SliceReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;

    size_t position() const { return pos_; }
    size_t remaining() const { return len_ - pos_; }

private:
    const uint8_t* data_;
    size_t len_;
    size_t pos_ = 0;
};

}  // namespace zelk
