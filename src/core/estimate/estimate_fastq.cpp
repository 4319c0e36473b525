// FASTQ input of the estimate: plain or gzip bytes, and the record sampler.
//
// The first two bytes decide the form: the gzip magic starts a gzip decoder
// that runs member after member until the input ends (BGZF is a run of small
// members, `cat a.gz b.gz` a run of big ones); anything else is read as is.
// The sampler then reads four-line records byte-wise from an 8 KiB buffer,
// keeping names, sequences and qualities in flat arrays.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/estimate/estimate.h"

namespace zelk {

namespace {

constexpr size_t READ_BUFFER_LEN = 8 * 1024;
constexpr size_t GZIP_INPUT_LEN = 32 * 1024;

ArchiveError io_text(const char* text) { return ArchiveError(IoError::other(text)); }

// Serves the peeked bytes again, then the rest of the source.
class PeekedStream final : public InputStream {
public:
    PeekedStream(std::unique_ptr<InputStream> inner, const uint8_t* peek, size_t n) : inner_(std::move(inner)), n_(n) {
        std::memcpy(peek_, peek, n);
    }
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        if (pos_ < n_) {
            size_t take = std::min(cap, n_ - pos_);
            std::memcpy(dst, peek_ + pos_, take);
            pos_ += take;
            return take;
        }
        return inner_->read(dst, cap);
    }

private:
    std::unique_ptr<InputStream> inner_;
    uint8_t peek_[2] = {0, 0};
    size_t n_;
    size_t pos_ = 0;
};

// A run of gzip members, decoded one after another. Each member's header
// and CRC-32/size trailer are checked by zlib; bytes after a member that do
// not start another member are an error, as is input ending inside one.
class GzipStream final : public InputStream {
public:
    explicit GzipStream(std::unique_ptr<InputStream> inner) : inner_(std::move(inner)), in_(GZIP_INPUT_LEN) {
        std::memset(&zs_, 0, sizeof zs_);
        ready_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    }
    ~GzipStream() override {
        if (ready_) inflateEnd(&zs_);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        if (!ready_) return make_err(io_text("gzip decoder could not be initialised"));
        if (done_ || cap == 0) return size_t{0};
        // zlib counts in uInt.
        cap = std::min<size_t>(cap, std::numeric_limits<uInt>::max());
        zs_.next_out = dst;
        zs_.avail_out = static_cast<uInt>(cap);
        while (zs_.avail_out == cap) {
            if (zs_.avail_in == 0 && !in_eof_) ZELK_CHECK(refill());
            if (zs_.avail_in == 0 && in_eof_) {
                // Clean end only between members.
                if (!in_member_) {
                    done_ = true;
                    break;
                }
                return make_err(io_text("truncated gzip stream"));
            }
            in_member_ = true;
            int ret = inflate(&zs_, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                in_member_ = false;
                if (inflateReset(&zs_) != Z_OK) return make_err(io_text("gzip decoder could not be reset"));
                continue;
            }
            if (ret == Z_OK || ret == Z_BUF_ERROR) continue;
            if (ret == Z_MEM_ERROR) return make_err(io_text("out of memory in the gzip decoder"));
            std::string text = "invalid gzip data";
            if (zs_.msg) text += std::string(": ") + zs_.msg;
            return make_err(ArchiveError(IoError::other(std::move(text))));
        }
        return cap - zs_.avail_out;
    }

private:
    ArchiveResult<Unit> refill() {
        ZELK_TRY(n, inner_->read(in_.data(), in_.size()));
        if (n == 0) in_eof_ = true;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
        return Unit{};
    }

    std::unique_ptr<InputStream> inner_;
    std::vector<uint8_t> in_;
    z_stream zs_;
    bool ready_ = false;
    bool in_eof_ = false;
    bool in_member_ = false;
    bool done_ = false;
};

class BufferedInput final : public FastqInput {
public:
    explicit BufferedInput(std::unique_ptr<InputStream> inner) : inner_(std::move(inner)), buf_(READ_BUFFER_LEN) {}

    ArchiveResult<std::span<const uint8_t>> fill() override {
        if (pos_ == end_) {
            pos_ = end_ = 0;
            ZELK_TRY(n, inner_->read(buf_.data(), buf_.size()));
            end_ = std::min(n, buf_.size());
        }
        return std::span<const uint8_t>(buf_.data() + pos_, end_ - pos_);
    }
    void consume(size_t n) override { pos_ = std::min(end_, pos_ + n); }

private:
    std::unique_ptr<InputStream> inner_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// One byte, or nothing at the end of the input.
ArchiveResult<std::optional<uint8_t>> next_byte(FastqInput& in) {
    ZELK_TRY(avail, in.fill());
    if (avail.empty()) return std::optional<uint8_t>();
    uint8_t b = avail[0];
    in.consume(1);
    return std::optional<uint8_t>(b);
}

// No line may be longer than the sequence a whole sample holds: such a line
// could never be sampled, and reading it whole would cost its full length in
// memory. It is refused as soon as it passes the bound.
constexpr uint64_t LINE_MAX_LEN = SAMPLE_BASES_MAX;
constexpr const char* kLineTooLong = "FASTQ line longer than the sampling limit of 268435456 bytes";
static_assert(SAMPLE_BASES_MAX == 268435456);

// Appends one line to `out`: bytes up to the next line feed (consumed, not
// appended) or the end of the input, without a final carriage return.
// Returns the line's length; a line longer than LINE_MAX_LEN is refused.
template <typename Buf>
ArchiveResult<uint64_t> read_line(FastqInput& in, Buf& out) {
    const size_t start = out.size();
    for (;;) {
        ZELK_TRY(avail, in.fill());
        if (avail.empty()) break;
        const void* lf = std::memchr(avail.data(), '\n', avail.size());
        size_t take = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - avail.data()) : avail.size();
        // One byte over for the carriage return that may end the line.
        if (out.size() - start + take > LINE_MAX_LEN + 1) return make_err(io_text(kLineTooLong));
        // Capacity in powers of two, the last step straight to the bound
        // (carriage return included): a long line moves at most once more,
        // from half the bound, and never grows past it.
        const size_t needed = out.size() + take;
        if (needed > out.capacity()) {
            size_t want = std::bit_ceil(needed);
            if (want >= start + LINE_MAX_LEN) want = start + LINE_MAX_LEN + 1;
            out.reserve(want);
        }
        out.insert(out.end(), avail.data(), avail.data() + take);
        in.consume(take + (lf ? 1 : 0));
        if (lf) break;
    }
    if (out.size() > start && static_cast<uint8_t>(out.back()) == '\r') out.pop_back();
    if (out.size() - start > LINE_MAX_LEN) return make_err(io_text(kLineTooLong));
    return static_cast<uint64_t>(out.size() - start);
}

// Skips the rest of a line, the line feed included.
ArchiveResult<Unit> skip_line(FastqInput& in) {
    for (;;) {
        ZELK_TRY(avail, in.fill());
        if (avail.empty()) return Unit{};
        const void* lf = std::memchr(avail.data(), '\n', avail.size());
        if (lf) {
            in.consume(static_cast<size_t>(static_cast<const uint8_t*>(lf) - avail.data()) + 1);
            return Unit{};
        }
        in.consume(avail.size());
    }
}

}  // namespace

std::string_view FastqSample::name(size_t i) const {
    size_t start = i == 0 ? 0 : name_ends[i - 1];
    return std::string_view(names).substr(start, name_ends[i] - start);
}

ArchiveResult<std::unique_ptr<FastqInput>> open_fastq_input(std::unique_ptr<InputStream> src) {
    uint8_t peek[2] = {0, 0};
    size_t held = 0;
    while (held < 2) {
        ZELK_TRY(n, src->read(peek + held, 2 - held));
        if (n == 0) break;
        held += std::min<size_t>(n, 2 - held);
    }
    const bool gzip = held == 2 && peek[0] == GZIP_MAGIC[0] && peek[1] == GZIP_MAGIC[1];
    std::unique_ptr<InputStream> raw = std::make_unique<PeekedStream>(std::move(src), peek, held);
    if (gzip) raw = std::make_unique<GzipStream>(std::move(raw));
    return std::unique_ptr<FastqInput>(std::make_unique<BufferedInput>(std::move(raw)));
}

ArchiveResult<FastqSample> read_fastq_sample(FastqInput& in, uint64_t cap) {
    cap = std::max<uint64_t>(cap, 1);
    FastqSample s;
    std::string line;
    for (;;) {
        if (s.sequence.size() >= SAMPLE_BASES_MAX) {
            s.exhausted = false;
            break;
        }
        ZELK_TRY(at, next_byte(in));
        if (!at) {
            s.exhausted = true;
            break;
        }
        if (*at != '@') return make_err(io_text("invalid name prefix"));

        line.clear();
        ZELK_CHECK(read_line(in, line));
        size_t sep = line.find_first_of(" \t");
        std::string_view name = std::string_view(line).substr(0, sep);
        std::string_view desc = sep == std::string::npos ? std::string_view() : std::string_view(line).substr(sep + 1);

        ZELK_TRY(seq_len, read_line(in, s.sequence));

        ZELK_TRY(plus, next_byte(in));
        if (!plus) return make_err(io_text("failed to fill whole buffer"));
        if (*plus != '+') return make_err(io_text("invalid description prefix"));
        ZELK_CHECK(skip_line(in));

        ZELK_TRY(qual_len, read_line(in, s.quality));

        s.names.append(name);
        if (!desc.empty()) {
            s.names.push_back(' ');
            s.names.append(desc);
        }
        if (s.names.size() > std::numeric_limits<uint32_t>::max()) {
            return make_err(io_text("FASTQ names of the sample exceed 4 GiB"));
        }
        s.name_ends.push_back(static_cast<uint32_t>(s.names.size()));
        s.lengths.push_back(static_cast<uint32_t>(seq_len));
        s.raw_bytes += name.size() + seq_len + (desc.empty() ? 0 : desc.size() + 1) + qual_len + 6;

        if (s.records() >= cap) {
            s.exhausted = false;
            break;
        }
    }
    return s;
}

}  // namespace zelk
