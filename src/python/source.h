// Sequential archive input (`StreamSource`) and the output sinks of the
// whole-archive decodes.
//
// A `StreamSource` is one of three forms behind `InputStream`: a private copy
// of a `bytes` object, a file opened read-only, or a `PyFileSource` over a
// Python object with `.read()`. It holds no Python object except in the last
// form, and that form takes the interpreter lock itself for each read, so a
// source may be read on any thread with the lock released. It is owned by the
// decode that reads it and dropped there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/container/io.h"
#include "core/container/source.h"
#include "python/binding.h"

namespace zelk::py {

using StreamSource = std::unique_ptr<InputStream>;

// Builds a source from `source`, in this order: bytes (copied); a str or
// os.PathLike path (opened; failure: OSError "<path>: <text>"); an object
// with a `read` attribute. Otherwise TypeError "source must be bytes, a
// str/os.PathLike path, or a file-like object with .read()". Lock held.
PyResult<StreamSource> open_stream_source(PyObject* source);

// The seekable input of inspect, verify and the random-access functions:
// bytes (copied) or a str / os.PathLike path (opened read-only; failure:
// OSError "<path>: <text>"). Anything else, a file-like object included:
// TypeError "source must be bytes, a str path, or an os.PathLike". Lock held.
PyResult<ArchiveSource> open_source(PyObject* source);

// The Memory form: reads from its own copy of the bytes.
class MemorySource final : public InputStream {
public:
    explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// The File form: one read(2) per call on a descriptor it owns and closes.
// A read interrupted by a signal is repeated here, as the caller would.
class FileSource final : public InputStream {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;
    int fd() const { return fd_; }

private:
    int fd_;
};

// An exception that a file-like object's `read` raised and that must reach
// the caller as itself: a BaseException that is not an Exception
// (KeyboardInterrupt, SystemExit, GeneratorExit). The decode only sees an I/O
// error and stops; the call that started it raises the kept exception
// instead of that error. Shared by the source, which may be read and dropped
// on a decode thread, and the call or `Reader` that raises it. Kept and taken
// with the interpreter lock held, which also orders the two.
class KeptInterrupt {
public:
    KeptInterrupt() = default;
    // Releases an exception that was never raised (queued without the lock).
    ~KeptInterrupt();
    KeptInterrupt(const KeptInterrupt&) = delete;
    KeptInterrupt& operator=(const KeptInterrupt&) = delete;

    // Takes over the three references of a fetched exception. Lock held.
    void keep(PyObject* type, PyObject* value, PyObject* traceback);
    bool kept() const { return type_ != nullptr; }
    // Sets the kept exception as the pending one and forgets it; false when
    // nothing was kept. Lock held.
    bool restore();

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The Python form: calls `obj.read(n)` with the interpreter lock taken for
// that call only, and keeps what it returned beyond n for the next reads.
// An empty result is the end of the input (a later read asks again).
//
// A read runs on a thread that gave the lock up (`without_gil`) or on a
// record decode thread that never had it, possibly while the interpreter
// shuts down: it holds no Python reference in a destructor while it calls
// into Python (see `thread_ending`), and once the interpreter has begun to
// finalize, a thread without a thread state of its own does not ask for the
// lock at all.
class PyFileSource final : public InputStream {
public:
    // Takes a new reference to obj.
    explicit PyFileSource(PyObject* obj);
    // Releases the reference; without the lock the release is queued.
    ~PyFileSource() override;
    PyFileSource(const PyFileSource&) = delete;
    PyFileSource& operator=(const PyFileSource&) = delete;
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override;

    // The file-like object (borrowed).
    PyObject* object() const { return obj_; }
    // Where an interrupt raised by `read` is kept for the caller.
    const std::shared_ptr<KeptInterrupt>& interrupt() const { return interrupt_; }

private:
    // One call of `read` and the copy of its result; lock held.
    ArchiveResult<size_t> call_read(uint8_t* dst, size_t cap);

    // Surplus of earlier `read` results: pending_[pending_pos_, size) is
    // unread. A read position instead of moving the rest to the front keeps
    // a source whose `read` ignores n (returning the whole input) linear.
    std::vector<uint8_t> pending_;
    size_t pending_pos_ = 0;
    PyObject* obj_;
    std::shared_ptr<KeptInterrupt> interrupt_;
    // Set once `read` raised an interrupt; later reads fail with its text.
    bool interrupted_ = false;
    std::string interrupted_text_;
};

// The interrupt slot of a source when it is the Python form, else null.
std::shared_ptr<KeptInterrupt> interrupt_of(const InputStream& source);

// Raises the kept interrupt, if any (true then). A call that decoded from a
// file-like source checks this before raising or returning its outcome.
// Lock held.
bool raise_kept_interrupt(KeptInterrupt* interrupt);

// Whether the source reads the very file at `dest` (same device and inode;
// a file-like object's descriptor is asked through its fileno(), and one
// without a descriptor reads no file). An interrupt raised by fileno() is
// raised; any other failure of fileno() means no descriptor. Lock held.
PyResult<bool> source_is_file(const InputStream& source, const std::string& dest);

// Output into a file descriptor it owns; every write is completed (short
// writes and interruptions are continued); closed on destruction.
class FdSink final : public OutputStream {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    ArchiveResult<Unit> write(const uint8_t* src, size_t n) override;

private:
    int fd_;
};

// Output into a growing byte vector. Running out of memory is reported as an
// Io error and remembered, so that the caller raises MemoryError instead.
class VectorSink final : public OutputStream {
public:
    ArchiveResult<Unit> write(const uint8_t* src, size_t n) override;
    std::vector<uint8_t>& bytes() { return bytes_; }
    bool out_of_memory() const { return oom_; }

private:
    std::vector<uint8_t> bytes_;
    bool oom_ = false;
};

}  // namespace zelk::py
