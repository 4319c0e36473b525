// Byte streams between the archive code and its callers. The Python binding
// implements InputStream over bytes, files and file-like objects and
// OutputStream over files and growing buffers; the core never knows which.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes/error.h"

namespace zelk {

class InputStream {
public:
    virtual ~InputStream() = default;
    // Reads up to `cap` bytes into dst; 0 means the end of the input.
    // Errors are kind Io.
    virtual ArchiveResult<size_t> read(uint8_t* dst, size_t cap) = 0;
};

class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Writes all n bytes or fails with kind Io.
    virtual ArchiveResult<Unit> write(const uint8_t* src, size_t n) = 0;
    virtual ArchiveResult<Unit> flush() { return Unit{}; }
};

}  // namespace zelk
