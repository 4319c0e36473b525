// An 8 KiB output buffer in front of an `OutputStream`: the output side of
// every whole-archive decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/container/io.h"

namespace zelk {

inline constexpr size_t kOutputBufferSize = 8192;

// Small writes collect in the buffer; a write larger than the room left goes
// out in one piece right after the buffered bytes, so large block texts are
// not copied through it. Errors are those of the stream (kind Io).
class BufferedOutput {
public:
    explicit BufferedOutput(OutputStream& out) : out_(out), buf_(new uint8_t[kOutputBufferSize]) {}

    ArchiveResult<Unit> write(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        if (n <= kOutputBufferSize - fill_) {
            if (n) std::memcpy(buf_.get() + fill_, p, n);
            fill_ += n;
            return Unit{};
        }
        ZELK_CHECK(drain());
        if (n >= kOutputBufferSize) return out_.write(p, n);
        std::memcpy(buf_.get(), p, n);
        fill_ = n;
        return Unit{};
    }

    // Hands the buffered bytes to the stream (they are dropped from the
    // buffer whether or not the write succeeds).
    ArchiveResult<Unit> drain() {
        if (fill_ == 0) return Unit{};
        size_t n = fill_;
        fill_ = 0;
        return out_.write(buf_.get(), n);
    }

    OutputStream& target() { return out_; }

private:
    OutputStream& out_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t fill_ = 0;
};

}  // namespace zelk
