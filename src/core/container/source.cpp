// Byte readers over files, owned bytes, borrowed streams and borrowed slices.
//
// The buffered readers follow the usual read-buffer rules: a read that the
// buffer can serve never touches the underlying input; a read at least as
// large as the buffer, with nothing buffered, bypasses it; otherwise the
// buffer is refilled with one read of up to 8 KiB.
#include "core/container/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zelk {

// Text of the end-of-input error built by the exact-read helpers, reported as an Io error.
const char* const kUnexpectedEofText = "failed to fill whole buffer";
// Text of the error returned when a seek on an in-memory source would land below 0 or above 2^64 -
// 1.
const char* const kInvalidSeekText = "invalid seek to a negative or overflowing position";

namespace {

ArchiveError os_error(int e) { return ArchiveError(IoError::from_errno(e)); }
ArchiveError invalid_seek() { return ArchiveError(IoError::other(kInvalidSeekText)); }
// Marked end_of_input so callers can report "input ended" rather than an I/O failure, though both
// carry kind Io.
ReadError unexpected_eof() { return ReadError{ArchiveError(IoError::other(kUnexpectedEofText)), true}; }

// pos + delta in exact arithmetic; false when it leaves [0, 2^64 - 1].
bool add_signed(uint64_t pos, int64_t delta, uint64_t& out) {
    // Positive delta: refused when it would pass 2^64 - 1, e.g. pos = 2^64 - 10 and delta = 20
    // gives d = 20 > 9.
    if (delta >= 0) {
        const uint64_t d = static_cast<uint64_t>(delta);
        if (d > std::numeric_limits<uint64_t>::max() - pos) return false;
        out = pos + d;
        return true;
    }
    // Magnitude of a negative delta, INT64_MIN included.
    const uint64_t d = 0 - static_cast<uint64_t>(delta);
    // Negative delta: 0 - uint64(delta) wraps to the magnitude, 2^63 for INT64_MIN; e.g. pos 5 and
    // delta -7 gives d = 7 > 5, refused.
    if (d > pos) return false;
    out = pos - d;
    return true;
}

ArchiveResult<uint64_t> lseek_checked(int fd, int64_t off, int whence) {
    // lseek returns -1 and sets errno on failure, so a negative result is turned into an Io error.
    const off_t r = ::lseek(fd, static_cast<off_t>(off), whence);
    if (r < 0) return make_err(os_error(errno));
    return static_cast<uint64_t>(r);
}

}  // namespace

// Only an Io error carrying EINTR counts; every read loop here retries it instead of reporting it.
bool is_interrupted(const ArchiveError& e) {
    const IoError* io = e.io();
    return e.kind() == ErrorKind::Io && io != nullptr && io->os_errno == EINTR;
}

// Loops over the virtual read, so a buffered reader serves its buffer first; an EINTR retries
// without moving, a 0 read fails as end of input, and bytes already copied stay consumed.
Result<Unit, ReadError> ByteReader::read_exact(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        auto r = read(dst + done, n - done);
        if (!r.ok()) {
            if (is_interrupted(r.error())) continue;
            return make_err(ReadError{std::move(r).error(), false});
        }
        if (*r == 0) return make_err(unexpected_eof());
        done += *r;
    }
    return Unit{};
}

// Returns Ok with a short `out` when the input ends, so callers compare out.size() against limit
// to tell.
ArchiveResult<Unit> read_growing(ByteReader& r, uint64_t limit, std::vector<uint8_t>& out) {
    out.clear();
    while (out.size() < limit) {
        // First an 8 KiB probe, then double what has arrived so far.
        const uint64_t left = limit - out.size();
        // The step is 8 KiB while out holds less, then equals what has arrived, so the size
        // doubles: for limit 100000, 8192, 16384, 32768, 65536, then the last 34464.
        const uint64_t step = std::max<uint64_t>(kReadBufferSize, out.size());
        const size_t want = static_cast<size_t>(std::min(left, step));
        const size_t base = out.size();
        // Grown before reading and trimmed back on every early exit, so `out` only ever ends
        // holding bytes that arrived.
        out.resize(base + want);
        size_t got = 0;
        while (got < want) {
            auto n = r.read(out.data() + base + got, want - got);
            if (!n.ok()) {
                if (is_interrupted(n.error())) continue;
                out.resize(base + got);
                return make_err(std::move(n).error());
            }
            if (*n == 0) {
                out.resize(base + got);
                return Unit{};
            }
            got += *n;
        }
    }
    return Unit{};
}

ArchiveResult<uint64_t> skip_bytes(ByteReader& r, uint64_t n) {
    // A fixed 8 KiB stack buffer; skipped bytes are read and dropped, so this works on readers
    // that cannot seek.
    uint8_t scratch[kReadBufferSize];
    uint64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof scratch));
        auto got = r.read(scratch, want);
        if (!got.ok()) {
            if (is_interrupted(got.error())) continue;
            return make_err(std::move(got).error());
        }
        // End of input stops the skip; the returned count is then below n.
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

// ---------------------------------------------------------------- ArchiveSource

ArchiveResult<ArchiveSource> ArchiveSource::open_file(const std::string& path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of exec'd children; open is retried while a signal
        // interrupts it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_err(os_error(errno));
    return from_fd(fd);
}

ArchiveSource ArchiveSource::from_fd(int fd) {
    ArchiveSource s;
    s.fd_ = fd;
    return s;
}

ArchiveSource ArchiveSource::from_bytes(std::vector<uint8_t> data) {
    ArchiveSource s;
    s.data_ = std::move(data);
    return s;
}

ArchiveSource::ArchiveSource(ArchiveSource&& o) noexcept
    : fd_(o.fd_), data_(std::move(o.data_)), pos_(o.pos_) {
    // The moved-from source gets fd -1 so its destructor does not close the descriptor now owned
    // here.
    o.fd_ = -1;
    o.pos_ = 0;
}

ArchiveSource& ArchiveSource::operator=(ArchiveSource&& o) noexcept {
    if (this != &o) {
        // The descriptor this source held is closed before the other's is taken; self-move is
        // skipped so it is not closed under itself.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        data_ = std::move(o.data_);
        pos_ = o.pos_;
        o.fd_ = -1;
        o.pos_ = 0;
    }
    return *this;
}

ArchiveSource::~ArchiveSource() {
    if (fd_ >= 0) ::close(fd_);  // the result of close is of no use here
}

ArchiveResult<size_t> ArchiveSource::read(uint8_t* dst, size_t cap) {
    if (fd_ >= 0) {
        // One read(2), which may return fewer than cap bytes; 0 is end of file.
        const ssize_t n = ::read(fd_, dst, cap);
        if (n < 0) return make_err(os_error(errno));
        return static_cast<size_t>(n);
    }
    // pos_ can lie past the end after seek_absolute, so start is clamped and count becomes 0
    // there.
    const uint64_t start = std::min<uint64_t>(pos_, data_.size());
    const size_t count = static_cast<size_t>(std::min<uint64_t>(data_.size() - start, cap));
    if (count > 0) std::memcpy(dst, data_.data() + start, count);
    pos_ += count;  // pos may lie beyond the end; count is then 0
    return count;
}

ArchiveResult<uint64_t> ArchiveSource::seek_absolute(uint64_t offset) {
    if (fd_ >= 0) {
        // off_t is signed: an offset of 2^63 or more is refused as the kernel would.
        if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return make_err(os_error(EINVAL));
        return lseek_checked(fd_, static_cast<int64_t>(offset), SEEK_SET);
    }
    pos_ = offset;
    return pos_;
}

ArchiveResult<uint64_t> ArchiveSource::seek_relative(int64_t delta) {
    // The kernel applies SEEK_CUR, so range checks on file sources are its own.
    if (fd_ >= 0) return lseek_checked(fd_, delta, SEEK_CUR);
    uint64_t np;
    if (!add_signed(pos_, delta, np)) return make_err(invalid_seek());
    pos_ = np;
    return pos_;
}

ArchiveResult<uint64_t> ArchiveSource::seek_end(int64_t delta) {
    if (fd_ >= 0) return lseek_checked(fd_, delta, SEEK_END);
    uint64_t np;
    if (!add_signed(data_.size(), delta, np)) return make_err(invalid_seek());
    pos_ = np;
    return pos_;
}

// ---------------------------------------------------------------- BufferedSource

BufferedSource::BufferedSource(ArchiveSource src)
    : src_(std::move(src)), buf_(new uint8_t[kReadBufferSize]) {}

ArchiveResult<size_t> BufferedSource::read(uint8_t* dst, size_t cap) {
    // Buffer empty: a read of at least 8 KiB bypasses it; otherwise one refill of up to 8 KiB,
    // which may return 0 at end of input.
    if (pos_ == filled_) {
        if (cap >= kReadBufferSize) return src_.read(dst, cap);
        pos_ = filled_ = 0;
        ZELK_TRY(n, src_.read(buf_.get(), kReadBufferSize));
        filled_ = n;
    }
    // Once bytes are buffered, a large read gets only what the buffer holds, fewer than cap.
    const size_t count = std::min(cap, filled_ - pos_);
    if (count > 0) std::memcpy(dst, buf_.get() + pos_, count);
    pos_ += count;
    return count;
}

Result<Unit, ReadError> BufferedSource::read_exact(uint8_t* dst, size_t n) {
    // Fast path when the buffer already holds n bytes; otherwise the base loop takes the buffered
    // bytes through read first.
    if (filled_ - pos_ >= n) {
        if (n > 0) std::memcpy(dst, buf_.get() + pos_, n);
        pos_ += n;
        return Unit{};
    }
    return ByteReader::read_exact(dst, n);
}

ArchiveResult<uint64_t> BufferedSource::seek_absolute(uint64_t offset) {
    ZELK_TRY(p, src_.seek_absolute(offset));
    // The buffer no longer matches the source position, so it is dropped.
    pos_ = filled_ = 0;
    return p;
}

ArchiveResult<uint64_t> BufferedSource::seek_end(int64_t delta) {
    ZELK_TRY(p, src_.seek_end(delta));
    pos_ = filled_ = 0;
    return p;
}

ArchiveResult<uint64_t> BufferedSource::seek_relative(int64_t delta) {
    // The source stands `remaining` bytes ahead of the logical position.
    const int64_t remaining = static_cast<int64_t>(filled_ - pos_);
    int64_t moved;
    // Subtracting can overflow only for delta near INT64_MIN; then the source is first moved back
    // to the logical position and delta applied in a second seek.
    if (!__builtin_sub_overflow(delta, remaining, &moved)) {
        ZELK_TRY(p, src_.seek_relative(moved));
        pos_ = filled_ = 0;
        return p;
    }
    ZELK_CHECK(src_.seek_relative(-remaining));
    pos_ = filled_ = 0;
    return src_.seek_relative(delta);
}

// ---------------------------------------------------------------- StreamReader

StreamReader::StreamReader(InputStream& in) : in_(&in), buf_(new uint8_t[kReadBufferSize]) {}

ArchiveResult<size_t> StreamReader::read(uint8_t* dst, size_t cap) {
    if (pos_ == filled_) {
        if (cap >= kReadBufferSize) {
            ZELK_TRY(n, in_->read(dst, cap));
            // The bypass path also counts toward consumed_, so it stays the logical stream
            // position.
            consumed_ += n;
            return n;
        }
        pos_ = filled_ = 0;
        ZELK_TRY(n, in_->read(buf_.get(), kReadBufferSize));
        // Clamped so a stream reporting more than 8 KiB cannot make the buffer claim bytes it
        // lacks.
        filled_ = std::min(n, kReadBufferSize);
    }
    const size_t count = std::min(cap, filled_ - pos_);
    if (count > 0) std::memcpy(dst, buf_.get() + pos_, count);
    pos_ += count;
    consumed_ += count;
    return count;
}

Result<Unit, ReadError> StreamReader::read_exact(uint8_t* dst, size_t n) {
    if (filled_ - pos_ >= n) {
        if (n > 0) std::memcpy(dst, buf_.get() + pos_, n);
        pos_ += n;
        // The fast path counts its bytes too; the slow path counts through read.
        consumed_ += n;
        return Unit{};
    }
    return ByteReader::read_exact(dst, n);
}

// ---------------------------------------------------------------- SliceReader

ArchiveResult<size_t> SliceReader::read(uint8_t* dst, size_t cap) {
    // pos_ never passes len_, so len_ - pos_ cannot wrap and a read at the end returns 0.
    const size_t count = std::min(cap, len_ - pos_);
    if (count > 0) std::memcpy(dst, data_ + pos_, count);
    pos_ += count;
    return count;
}

}  // namespace zelk
