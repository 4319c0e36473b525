// In-memory InputStream / OutputStream for decode tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/container/io.h"

namespace zelk::test {

// Serves `data`, at most `max_chunk` bytes per read (to exercise buffering).
class MemoryInput final : public InputStream {
public:
    explicit MemoryInput(const std::vector<uint8_t>& data, size_t max_chunk = SIZE_MAX)
        : data_(data), max_chunk_(max_chunk) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override {
        size_t n = std::min({cap, data_.size() - pos_, max_chunk_});
        if (n) std::memcpy(dst, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    size_t consumed() const { return pos_; }

private:
    const std::vector<uint8_t>& data_;
    size_t max_chunk_;
    size_t pos_ = 0;
};

// Collects everything written; optionally fails once `fail_after` bytes
// would be exceeded, and counts flushes.
class StringOutput final : public OutputStream {
public:
    ArchiveResult<Unit> write(const uint8_t* src, size_t n) override {
        if (text.size() + n > fail_after) return make_err(ArchiveError(IoError::other("disk full")));
        text.append(reinterpret_cast<const char*>(src), n);
        return Unit{};
    }
    ArchiveResult<Unit> flush() override {
        ++flushes;
        return Unit{};
    }
    std::string text;
    size_t fail_after = SIZE_MAX;
    int flushes = 0;
};

}  // namespace zelk::test
