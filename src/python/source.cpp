#include "python/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "python/convert.h"
#include "python/errors.h"

namespace zelk::py {

namespace {

constexpr const char* kNotBytes = "file-like .read() must return bytes";
constexpr const char* kShuttingDown = "the interpreter is shutting down";

// The code below runs Python code (the object's `read`, `__str__`,
// `__index__`, `__del__`) on threads that the interpreter may end at
// shutdown in the middle of it, so it holds its references in plain
// pointers and releases them explicitly, never in a destructor.

std::string utf8_of(PyObject* text) {
    PyObject* b = PyUnicode_AsEncodedString(text, "utf-8", "replace");
    if (!b) {
        PyErr_Clear();
        return {};
    }
    std::string out(PyBytes_AsString(b), static_cast<size_t>(PyBytes_Size(b)));
    Py_DECREF(b);
    return out;
}

// "<type qualname>: <str(exc)>" for a fetched exception.
std::string exception_text(PyObject* type, PyObject* value) {
    std::string text;
    if (PyObject* q = type ? PyObject_GetAttrString(type, "__qualname__") : nullptr) {
        if (PyUnicode_Check(q)) text = utf8_of(q);
        Py_DECREF(q);
    }
    PyErr_Clear();
    text += ": ";
    if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
        text += utf8_of(s);
        Py_DECREF(s);
    } else {
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return text;
}

// A BaseException that is not an Exception: it must reach the caller as itself.
bool is_interrupt(PyObject* type) {
    return type && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

// The bytes of a .read() result, or false for anything that is not bytes-like
// (str and None included). Any Python error raised here is left pending.
bool result_bytes(PyObject* r, std::vector<uint8_t>& out) {
    if (PyBytes_Check(r)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(r));
        out.assign(p, p + PyBytes_Size(r));
        return true;
    }
    if (PyByteArray_Check(r)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(r));
        out.assign(p, p + PyByteArray_Size(r));
        return true;
    }
    if (PyUnicode_Check(r) || !PySequence_Check(r)) return false;
    PyObject* it = PyObject_GetIter(r);
    if (!it) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        PyObject* index = PyNumber_Index(item);
        Py_DECREF(item);
        if (!index) {
            ok = false;
            break;
        }
        long v = PyLong_AsLong(index);
        Py_DECREF(index);
        if (v < 0 || v > 255) {  // also -1 with an overflow error set
            ok = false;
            break;
        }
        try {
            out.push_back(static_cast<uint8_t>(v));
        } catch (const std::bad_alloc&) {
            ok = false;
            break;
        }
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

}  // namespace

PyResult<StreamSource> open_stream_source(PyObject* source) {
    if (PyBytes_Check(source)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(source));
        return StreamSource(std::make_unique<MemorySource>(std::vector<uint8_t>(p, p + PyBytes_Size(source))));
    }
    auto path = to_path(source, "source");
    if (path.ok()) {
        auto fd = open_read_only(*path);
        if (!fd.ok()) return raise_path_error(*path, fd.error());
        return StreamSource(std::make_unique<FileSource>(*fd));
    }
    PyErr_Clear();
    Ref read(PyObject_GetAttrString(source, "read"));
    if (!read) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
        PyErr_Clear();
        return Err<PyRaised>{raise_message(
            PyExc_TypeError, "source must be bytes, a str/os.PathLike path, or a file-like object with .read()")};
    }
    return StreamSource(std::make_unique<PyFileSource>(source));
}

PyResult<ArchiveSource> open_source(PyObject* source) {
    if (PyBytes_Check(source)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(source));
        return ArchiveSource::from_bytes(std::vector<uint8_t>(p, p + PyBytes_Size(source)));
    }
    auto path = to_path(source, "source");
    if (!path.ok()) {
        PyErr_Clear();
        return raise_message(PyExc_TypeError, "source must be bytes, a str path, or an os.PathLike");
    }
    auto fd = open_read_only(*path);
    if (!fd.ok()) return raise_path_error(*path, fd.error());
    return ArchiveSource::from_fd(*fd);
}

ArchiveResult<size_t> MemorySource::read(uint8_t* dst, size_t cap) {
    size_t n = std::min(cap, data_.size() - pos_);
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

ArchiveResult<size_t> FileSource::read(uint8_t* dst, size_t cap) {
    for (;;) {
        ssize_t n = ::read(fd_, dst, cap);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return make_err(ArchiveError(IoError::from_errno(errno)));
    }
}

KeptInterrupt::~KeptInterrupt() {
    release_without_gil(type_);
    release_without_gil(value_);
    release_without_gil(traceback_);
}

void KeptInterrupt::keep(PyObject* type, PyObject* value, PyObject* traceback) {
    PyObject *old_type = type_, *old_value = value_, *old_traceback = traceback_;
    type_ = type;
    value_ = value;
    traceback_ = traceback;
    Py_XDECREF(old_type);
    Py_XDECREF(old_value);
    Py_XDECREF(old_traceback);
}

bool KeptInterrupt::restore() {
    if (!type_) return false;
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
    return true;
}

bool raise_kept_interrupt(KeptInterrupt* interrupt) { return interrupt && interrupt->restore(); }

std::shared_ptr<KeptInterrupt> interrupt_of(const InputStream& source) {
    const auto* py = dynamic_cast<const PyFileSource*>(&source);
    return py ? py->interrupt() : nullptr;
}

PyFileSource::PyFileSource(PyObject* obj) : obj_(obj), interrupt_(std::make_shared<KeptInterrupt>()) {
    Py_INCREF(obj_);
}

PyFileSource::~PyFileSource() { release_without_gil(obj_); }

// The handler binds a null reference by design of the ABI (see `boundary`).
__attribute__((no_sanitize("null"))) ArchiveResult<size_t> PyFileSource::read(uint8_t* dst, size_t cap) {
    if (pending_pos_ < pending_.size()) {
        size_t n = std::min(cap, pending_.size() - pending_pos_);
        if (n) std::memcpy(dst, pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
        return n;
    }
    if (cap == 0) return size_t{0};
    // After an interrupt the object is not asked again: the caller is stopping.
    if (interrupted_) return make_err(ArchiveError(IoError::other(interrupted_text_)));

    // Any of the calls below may end this thread at interpreter shutdown:
    // taking the lock, and every call into Python, which may give the lock up
    // and take it back. Nothing here releases a Python reference in a
    // destructor, and the unwind is noted for the frames above.
    try {
        if (gil_held_here()) return call_read(dst, cap);
        if (PyThreadState* own = released_thread_state()) {
            // This thread gave the lock up in `without_gil`: take it back with
            // its own thread state.
            PyEval_RestoreThread(own);
            ArchiveResult<size_t> r = size_t{0};
            {
                GilHeldScope held;
                r = call_read(dst, cap);
            }
            PyEval_SaveThread();
            return r;
        }
        // A record decode thread. Once the interpreter is exiting, asking for
        // the lock would only end the thread (or, after the interpreter is
        // gone, crash it): the input simply fails. The gate is left as soon
        // as the lock is held: from then on this is an ordinary Python
        // thread, which the interpreter ends at finalization like any other,
        // so exit never waits for the object's `read` itself.
        PyGILState_STATE gil;
        {
            const ForeignLockGate gate;
            if (!gate.ok() || !Py_IsInitialized()) return make_err(ArchiveError(IoError::other(kShuttingDown)));
            gil = PyGILState_Ensure();
        }
        ArchiveResult<size_t> r = size_t{0};
        {
            GilHeldScope held;
            r = call_read(dst, cap);
        }
        PyGILState_Release(gil);
        return r;
    } catch (abi::__forced_unwind&) {
        note_thread_ending();
        throw;
    }
}

ArchiveResult<size_t> PyFileSource::call_read(uint8_t* dst, size_t cap) {
    try {
        PyObject* result = nullptr;
        if (PyObject* method = PyObject_GetAttrString(obj_, "read")) {
            if (PyObject* n = PyLong_FromSize_t(cap)) {
                result = PyObject_CallFunctionObjArgs(method, n, nullptr);
                Py_DECREF(n);
            }
            Py_DECREF(method);
        }
        const bool called = result != nullptr;
        std::vector<uint8_t> got;
        bool converted = false;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        if (result) {
            converted = result_bytes(result, got);
            if (!converted) PyErr_Fetch(&type, &value, &tb);
            Py_DECREF(result);
            if (!converted && !type) return make_err(ArchiveError(IoError::other(kNotBytes)));
        } else {
            PyErr_Fetch(&type, &value, &tb);
        }
        if (!converted) {
            PyErr_NormalizeException(&type, &value, &tb);
            if (value && tb) PyException_SetTraceback(value, tb);
            const bool interrupt = is_interrupt(type);
            // The call's own error is reported with its text; a conversion
            // error is replaced by the one fixed text.
            std::string text = called ? std::string(kNotBytes) : exception_text(type, value);
            if (interrupt) {
                interrupt_->keep(type, value, tb);
                interrupted_ = true;
                interrupted_text_ = text;
            } else {
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
            }
            return make_err(ArchiveError(IoError::other(std::move(text))));
        }
        size_t n = std::min(cap, got.size());
        if (n) std::memcpy(dst, got.data(), n);
        // pending is empty here: every earlier surplus was served first.
        if (n < got.size()) {
            pending_ = std::move(got);
            pending_pos_ = n;
        }
        return n;
    } catch (const std::bad_alloc&) {
        // Whatever reference was held at that moment is leaked.
        PyErr_Clear();
        return make_err(ArchiveError(IoError::other("out of memory")));
    }
}

PyResult<bool> source_is_file(const InputStream& source, const std::string& dest) {
    if (dest.find('\0') != std::string::npos) return false;
    int fd = -1;
    if (const auto* file = dynamic_cast<const FileSource*>(&source)) {
        fd = file->fd();
    } else if (const auto* py = dynamic_cast<const PyFileSource*>(&source)) {
        Ref r(PyObject_CallMethod(py->object(), "fileno", nullptr));
        if (r) {
            const long v = PyLong_Check(r.get()) ? PyLong_AsLong(r.get()) : -1;
            if (v >= 0 && v <= INT_MAX) fd = static_cast<int>(v);
        }
        if (PyErr_Occurred()) {
            PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &value, &tb);
            if (is_interrupt(type)) {
                PyErr_Restore(type, value, tb);
                return raised();
            }
            // No descriptor (io.BytesIO, a socket wrapper without fileno).
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        }
    }
    if (fd < 0) return false;
    struct stat s {}, d {};
    if (::fstat(fd, &s) != 0 || ::stat(dest.c_str(), &d) != 0) return false;
    return S_ISREG(s.st_mode) && s.st_dev == d.st_dev && s.st_ino == d.st_ino;
}

FdSink::~FdSink() {
    if (fd_ >= 0) ::close(fd_);
}

ArchiveResult<Unit> FdSink::write(const uint8_t* src, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, src, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return make_err(ArchiveError(IoError::from_errno(errno)));
        }
        if (w == 0) return make_err(ArchiveError(IoError::other("failed to write whole buffer")));
        src += w;
        n -= static_cast<size_t>(w);
    }
    return Unit{};
}

ArchiveResult<Unit> VectorSink::write(const uint8_t* src, size_t n) {
    try {
        bytes_.insert(bytes_.end(), src, src + n);
    } catch (const std::bad_alloc&) {
        oom_ = true;
        return make_err(ArchiveError(IoError::other("out of memory")));
    } catch (const std::length_error&) {
        oom_ = true;
        return make_err(ArchiveError(IoError::other("out of memory")));
    }
    return Unit{};
}

}  // namespace zelk::py
