// What the benchmark programs share: an archive file read through the core's
// InputStream (as the module reads a path source), file sizes, and the name
// perturbation that keeps repeated copies of real reads from repeating names.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Size of a file in bytes; 0 when it does not exist.
inline uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Adds `delta` to the last digit run of the name before its first space.
inline std::string perturb_name(const std::string& name, uint64_t delta) {
    size_t stop = name.find(' ');
    if (stop == std::string::npos) stop = name.size();
    size_t end = stop;
    while (end > 0 && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == end || end - start > 15) return name + ":" + std::to_string(delta);
    uint64_t v = std::strtoull(name.substr(start, end - start).c_str(), nullptr, 10) + delta;
    return name.substr(0, start) + std::to_string(v) + name.substr(end);
}

}  // namespace zelk::bench
