// An archive file read through the core's InputStream, as the module reads a
// path source: the benchmarks time the decode on it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/container/io.h"

namespace zelk::bench {

class FileInput final : public InputStream {
public:
    explicit FileInput(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~FileInput() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;
    bool ok() const { return fd_ >= 0; }
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        for (;;) {
            ssize_t n = ::read(fd_, dst, cap);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return make_err(ArchiveError(IoError::from_errno(errno)));
        }
    }

private:
    int fd_;
};

}  // namespace zelk::bench
