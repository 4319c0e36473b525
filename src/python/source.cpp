#include "python/source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "python/convert.h"
#include "python/errors.h"

namespace zelk::py {

namespace {

constexpr const char* kNotBytes = "file-like .read() must return bytes";

std::string utf8_of(PyObject* text) {
    Ref b(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!b) {
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AsString(b.get()), static_cast<size_t>(PyBytes_Size(b.get())));
}

// "<type qualname>: <str(exc)>" for the pending exception, which is cleared.
std::string take_exception_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), trace(tb);
    std::string text;
    if (t) {
        Ref q(PyObject_GetAttrString(t.get(), "__qualname__"));
        if (q && PyUnicode_Check(q.get())) text = utf8_of(q.get());
        PyErr_Clear();
    }
    text += ": ";
    Ref s(v ? PyObject_Str(v.get()) : nullptr);
    if (s) {
        text += utf8_of(s.get());
    } else {
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return text;
}

// The bytes of a .read() result, or false for anything that is not bytes-like
// (str and None included). Any Python error raised here is left for the caller.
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
    Ref it(PyObject_GetIter(r));
    if (!it) return false;
    while (Ref item{PyIter_Next(it.get())}) {
        Ref index(PyNumber_Index(item.get()));
        if (!index) return false;
        long v = PyLong_AsLong(index.get());
        if (v < 0 || v > 255) return false;  // also -1 with an overflow error set
        out.push_back(static_cast<uint8_t>(v));
    }
    return !PyErr_Occurred();
}

}  // namespace

PyResult<StreamSource> open_stream_source(PyObject* source, std::string* opened_path) {
    if (opened_path) opened_path->clear();
    if (PyBytes_Check(source)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(source));
        return StreamSource(std::make_unique<MemorySource>(std::vector<uint8_t>(p, p + PyBytes_Size(source))));
    }
    auto path = to_path(source, "source");
    if (path.ok()) {
        auto fd = open_read_only(*path);
        if (!fd.ok()) return raise_path_error(*path, fd.error());
        if (opened_path) *opened_path = *path;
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

PyFileSource::PyFileSource(PyObject* obj) : obj_(obj) { Py_INCREF(obj_); }

PyFileSource::~PyFileSource() { release_without_gil(obj_); }

ArchiveResult<size_t> PyFileSource::read(uint8_t* dst, size_t cap) {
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

    PyGILState_STATE gil = PyGILState_Ensure();
    ArchiveResult<size_t> result = size_t{0};
    {
        GilHeldScope held;
        std::vector<uint8_t> got;
        Ref r;
        Ref method(PyObject_GetAttrString(obj_, "read"));
        if (method) {
            Ref n(PyLong_FromSize_t(cap));
            if (n) r = Ref(PyObject_CallFunctionObjArgs(method.get(), n.get(), nullptr));
        }
        if (!r) {
            result = make_err(ArchiveError(IoError::other(take_exception_text())));
        } else {
            bool ok = false;
            try {
                ok = result_bytes(r.get(), got);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            if (!ok) {
                PyErr_Clear();
                result = make_err(ArchiveError(IoError::other(kNotBytes)));
            } else {
                size_t n = std::min(cap, got.size());
                if (n) std::memcpy(dst, got.data(), n);
                // pending is empty here: every earlier surplus was served first.
                if (n < got.size()) {
                    pending_ = std::move(got);
                    pending_pos_ = n;
                }
                result = n;
            }
        }
    }
    PyGILState_Release(gil);
    return result;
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
