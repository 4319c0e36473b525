// Test fixtures shared by the container tests: the same bytes behind every
// reader form (owned bytes, a file, their buffered forms, a sequential stream,
// a stream that hands out a few bytes at a time with interruptions, a borrowed
// slice), and streams that fail with an OS error at a chosen offset.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/io.h"
#include "core/container/source.h"

namespace zelk::test {

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The error has this kind and renders exactly this text.
inline void expect_error(const ArchiveError& e, ErrorKind kind, const std::string& text) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.to_string(), text);
}

// A temporary file holding `bytes`, removed when the object goes away.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/zelk_container_XXXXXX";
        int fd = ::mkstemp(path_.data());
        if (fd < 0) std::abort();
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An in-memory InputStream. `chunk` bounds each read; every `eintr_every`-th
// call fails with EINTR first; at byte `fail_at` reads fail with `fail_errno`.
class MemStream final : public InputStream {
public:
    explicit MemStream(std::vector<uint8_t> data, size_t chunk = SIZE_MAX, int eintr_every = 0,
                       size_t fail_at = SIZE_MAX, int fail_errno = EIO)
        : data_(std::move(data)), chunk_(chunk), eintr_every_(eintr_every), fail_at_(fail_at), errno_(fail_errno) {}

    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        ++calls_;
        if (eintr_every_ > 0 && calls_ % eintr_every_ == 0) return make_err(ArchiveError(IoError::from_errno(EINTR)));
        if (pos_ >= fail_at_) return make_err(ArchiveError(IoError::from_errno(errno_)));
        size_t limit = std::min(data_.size(), fail_at_);
        size_t n = std::min({cap, chunk_, limit - std::min(pos_, limit)});
        std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, dst);
        pos_ += n;
        max_cap_ = std::max(max_cap_, cap);
        return n;
    }
    size_t max_cap() const { return max_cap_; }

private:
    std::vector<uint8_t> data_;
    size_t chunk_;
    int eintr_every_;
    size_t fail_at_;
    int errno_;
    size_t pos_ = 0;
    long calls_ = 0;
    size_t max_cap_ = 0;
};

// A ByteReader wrapper that records the largest read it was asked for.
class CapRecorder final : public ByteReader {
public:
    explicit CapRecorder(ByteReader& inner) : inner_(inner) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        max_cap_ = std::max(max_cap_, cap);
        return inner_.read(dst, cap);
    }
    size_t max_cap() const { return max_cap_; }

private:
    ByteReader& inner_;
    size_t max_cap_ = 0;
};

enum class Form { Bytes, File, BufferedBytes, BufferedFile, Stream, TrickleStream, Slice };

inline const char* form_name(Form f) {
    switch (f) {
        case Form::Bytes: return "Bytes";
        case Form::File: return "File";
        case Form::BufferedBytes: return "BufferedBytes";
        case Form::BufferedFile: return "BufferedFile";
        case Form::Stream: return "Stream";
        case Form::TrickleStream: return "TrickleStream";
        case Form::Slice: return "Slice";
    }
    return "?";
}

inline const Form kAllForms[] = {Form::Bytes, Form::File, Form::BufferedBytes, Form::BufferedFile,
                                 Form::Stream, Form::TrickleStream, Form::Slice};
inline const Form kSeekableForms[] = {Form::Bytes, Form::File, Form::BufferedBytes, Form::BufferedFile};

// Owns one reader of `form` over a copy of `bytes`, and whatever backs it.
class ReaderBox {
public:
    ReaderBox(Form form, const std::vector<uint8_t>& bytes) : data_(bytes) {
        switch (form) {
            case Form::Bytes:
                seekable_ = std::make_unique<ArchiveSource>(ArchiveSource::from_bytes(bytes));
                break;
            case Form::BufferedBytes:
                seekable_ = std::make_unique<BufferedSource>(ArchiveSource::from_bytes(bytes));
                break;
            case Form::File:
            case Form::BufferedFile: {
                file_ = std::make_unique<TempFile>(bytes);
                auto src = ArchiveSource::open_file(file_->path());
                if (!src.ok()) std::abort();
                if (form == Form::File)
                    seekable_ = std::make_unique<ArchiveSource>(std::move(src).value());
                else
                    seekable_ = std::make_unique<BufferedSource>(std::move(src).value());
                break;
            }
            case Form::Stream:
                stream_ = std::make_unique<MemStream>(bytes);
                plain_ = std::make_unique<StreamReader>(*stream_);
                break;
            case Form::TrickleStream:
                stream_ = std::make_unique<MemStream>(bytes, 3, 4);
                plain_ = std::make_unique<StreamReader>(*stream_);
                break;
            case Form::Slice:
                plain_ = std::make_unique<SliceReader>(data_.data(), data_.size());
                break;
        }
    }
    ByteReader& reader() { return seekable_ ? static_cast<ByteReader&>(*seekable_) : *plain_; }
    SeekableReader* seekable() { return seekable_.get(); }

private:
    std::vector<uint8_t> data_;
    std::unique_ptr<TempFile> file_;
    std::unique_ptr<MemStream> stream_;
    std::unique_ptr<SeekableReader> seekable_;
    std::unique_ptr<ByteReader> plain_;
};

}  // namespace zelk::test
