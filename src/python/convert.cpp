/*
 * Turns Python call arguments into owned C++ values, and decoded byte streams back into Python
 * objects. Each typed converter runs its conversion, and on failure calls add_arg_note so the
 * pending exception also names the argument. GroupsArg keeps the iterator that begin makes, and
 * later either take or item_error uses it up, since the items can be read only once. The file also
 * quotes text for messages, opens files by path, and splits a buffer by lengths into a list of
 * bytes.
 */
#include "python/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "python/errors.h"

namespace zelk::py {

namespace {

// Only sets the TypeError; callers drop the returned Err and call add_arg_note, which works on the
// exception now pending.
Err<PyRaised> type_error(const std::string& message) { return raise_message(PyExc_TypeError, message); }

// Unsigned conversion without a note (items of a list share the list's note).
PyResult<uint64_t> u64_plain(PyObject* obj) {
    // Keeps the __index__ result alive while obj points at it.
    Ref index;
    // An int skips __index__; bool is an int subclass, so True arrives here as 1.
    if (!PyLong_Check(obj)) {
        index = Ref(PyNumber_Index(obj));
        if (!index) return raised();
        obj = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // All ones is a real value (18446744073709551615 converts with no error), so only
    // PyErr_Occurred tells it apart from a failure such as -1, which raises OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
    return static_cast<uint64_t>(v);
}

// The attribute must already be a str; the copy takes its length from PyBytes_Size, so embedded
// NULs survive.
PyResult<std::string> attr_text(PyObject* obj, const char* name) {
    Ref a(PyObject_GetAttrString(obj, name));
    if (!a) return raised();
    if (!PyUnicode_Check(a.get())) {
        PyErr_SetString(PyExc_TypeError, "attribute is not a str");
        return raised();
    }
    Ref b(PyUnicode_AsUTF8String(a.get()));
    if (!b) return raised();
    return std::string(PyBytes_AsString(b.get()), static_cast<size_t>(PyBytes_Size(b.get())));
}

// Encodes one code point as 1 to 4 UTF-8 bytes; for example 0xE9 gives 0xC3 (0xC0 | 3) then 0xA9
// (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Any failure to read the type's __name__ is cleared, so message building never leaves an extra
// exception pending.
std::string type_name(PyObject* obj) {
    auto name = attr_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    if (!name.ok()) {
        PyErr_Clear();
        return "<unknown>";
    }
    return std::move(name).value();
}

PyResult<uint64_t> to_u64(PyObject* obj, const char* arg) {
    auto v = u64_plain(obj);
    if (!v.ok()) return add_arg_note(arg);
    return v;
}

PyResult<bool> to_bool(PyObject* obj, const char* arg) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's scalar bool is not a bool subclass; accept it through __bool__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    // Both lookups run, and the next line clears an error from either one, so a failed lookup only
    // means the object is not the NumPy scalar.
    auto module = attr_text(type, "__module__");
    auto name = attr_text(type, "__name__");
    PyErr_Clear();
    if (module.ok() && name.ok() && *module == "numpy" && (*name == "bool_" || *name == "bool")) {
        // Goes through the object's truth value; -1 means it raised.
        int t = PyObject_IsTrue(obj);
        if (t < 0) return add_arg_note(arg);
        return t != 0;
    }
    // Everything else, int 1 and 0 included, is refused.
    type_error("'" + type_name(obj) + "' object cannot be converted to 'bool'");
    return add_arg_note(arg);
}

PyResult<std::string> to_path(PyObject* obj, const char* arg) {
    // Accepts str, bytes or an object with __fspath__; a bytes result is refused just below.
    Ref fs(PyOS_FSPath(obj));
    if (!fs) return add_arg_note(arg);
    if (!PyUnicode_Check(fs.get())) {
        type_error("'" + type_name(fs.get()) + "' object cannot be converted to 'str'");
        return add_arg_note(arg);
    }
    // Encodes with the file-system encoding and its error handler, so a name decoded from
    // undecodable bytes turns back into the same bytes.
    Ref encoded(PyUnicode_EncodeFSDefault(fs.get()));
    if (!encoded) return add_arg_note(arg);
    return std::string(PyBytes_AsString(encoded.get()), static_cast<size_t>(PyBytes_Size(encoded.get())));
}

PyResult<BytesView> to_bytes_view(PyObject* obj, const char* arg) {
    // bytes subclasses pass; bytearray and memoryview do not.
    if (!PyBytes_Check(obj)) {
        type_error("'" + type_name(obj) + "' object cannot be converted to 'bytes'");
        return add_arg_note(arg);
    }
    // No copy: the view points into the object's own buffer.
    return BytesView{reinterpret_cast<const uint8_t*>(PyBytes_AsString(obj)), static_cast<size_t>(PyBytes_Size(obj))};
}

PyResult<std::string> to_text(PyObject* obj, const char* arg) {
    if (!PyUnicode_Check(obj)) {
        type_error("'" + type_name(obj) + "' object cannot be converted to 'str'");
        return add_arg_note(arg);
    }
    // A str holding a lone surrogate fails here and gets the note.
    Ref b(PyUnicode_AsUTF8String(obj));
    if (!b) return add_arg_note(arg);
    return std::string(PyBytes_AsString(b.get()), static_cast<size_t>(PyBytes_Size(b.get())));
}

PyResult<GroupsArg> GroupsArg::begin(PyObject* obj, const char* arg) {
    // A missing keyword (null) and None both leave iter_ empty, which all() reports as every
    // group.
    if (!obj || obj == Py_None) return GroupsArg(Ref(), arg);
    // A str is itself a sequence, so it must be refused before the sequence check.
    if (PyUnicode_Check(obj)) {
        type_error("Can't extract `str` to `Vec`");
        return add_arg_note(arg);
    }
    if (!PySequence_Check(obj)) {
        type_error("'" + type_name(obj) + "' object cannot be converted to 'Sequence'");
        return add_arg_note(arg);
    }
    // Only the iterator is made now; items are read later, once, by take or item_error.
    Ref it(PyObject_GetIter(obj));
    if (!it) return add_arg_note(arg);
    return GroupsArg(std::move(it), arg);
}

PyResult<std::vector<uint64_t>> GroupsArg::take(uint64_t count) {
    // Nothing is reserved from the sequence's length: a range can claim any.
    std::vector<uint64_t> groups;
    // With no list the result is empty; callers tell this apart from an empty list through all().
    if (!iter_) return groups;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells them
    // apart.
    while (Ref item{PyIter_Next(iter_.get())}) {
        auto v = u64_plain(item.get());
        if (!v.ok()) return add_arg_note(arg_);
        // With count 4, items 0 to 3 are kept and 4 stops the loop with ZelkError and no argument
        // note.
        if (*v >= count) return to_py_err(ArchiveError::malformed("row-group index out of range"));
        groups.push_back(*v);
    }
    if (PyErr_Occurred()) return add_arg_note(arg_);
    return groups;
}

bool GroupsArg::item_error() {
    if (!iter_) return false;
    while (Ref item{PyIter_Next(iter_.get())}) {
        // The value is thrown away; only whether it converts matters.
        if (!u64_plain(item.get()).ok()) {
            add_arg_note(arg_);
            return true;
        }
    }
    if (!PyErr_Occurred()) return false;
    add_arg_note(arg_);
    return true;
}

PyResult<Passphrase> password_from_py(PyObject* obj) {
    // Absent is nullopt, while empty bytes or an empty str gives a present empty string.
    if (!obj || obj == Py_None) return Passphrase();
    if (PyBytes_Check(obj)) {
        return Passphrase(std::string(PyBytes_AsString(obj), static_cast<size_t>(PyBytes_Size(obj))));
    }
    if (PyUnicode_Check(obj)) {
        Ref b(PyUnicode_AsUTF8String(obj));
        if (b) {
            return Passphrase(std::string(PyBytes_AsString(b.get()), static_cast<size_t>(PyBytes_Size(b.get()))));
        }
        PyErr_Clear();  // a lone surrogate: refused like any other non-text
    }
    return type_error("password must be str or bytes");
}

PyResult<StreamKind> parse_stream_name(std::string_view text) {
    // Case-sensitive: "Names" or "SEQ" falls through to the ValueError.
    if (text == "names" || text == "name") return StreamKind::Names;
    if (text == "sequence" || text == "seq") return StreamKind::Sequence;
    if (text == "quality" || text == "qual") return StreamKind::Quality;
    auto quoted = quote_text(text);
    if (!quoted.ok()) return raised();
    return raise_message(PyExc_ValueError,
                         "unknown stream " + *quoted + "; expected 'names', 'sequence', or 'quality'");
}

PyResult<std::string> quote_text(std::string_view utf8) {
    // Invalid bytes turn into U+FFFD, which is printable and so appears as itself.
    Ref text(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
    if (!text) return raised();
    Py_ssize_t n = PyUnicode_GetLength(text.get());
    std::string out = "\"";
    char hex[24];
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.get(), i);
        switch (c) {
            // Inside the switch, continue moves on to the next character of the for loop.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        bool printable;
        if (c < 0x80) {
            printable = c >= 0x20 && c != 0x7F;
        } else {
            // Unicode's notion of printable, as the interpreter knows it.
            Ref ch(PyUnicode_FromOrdinal(static_cast<int>(c)));
            if (!ch) return raised();
            // One interpreter call per non-ASCII character.
            Ref r(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
            if (!r) return raised();
            printable = r.get() == Py_True;
        }
        if (printable) {
            append_utf8(out, c);
        } else {
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
        }
    }
    out += '"';
    return out;
}

namespace {

// open(2) with `flags` and `mode`, continued after interruptions. A path with
// a NUL byte cannot name a file and fails without reaching the system.
Result<int, IoError> open_path(const std::string& path, int flags, mode_t mode) {
    // c_str() would stop at the NUL and open a different, shorter name.
    if (path.find('\0') != std::string::npos) {
        return make_err(IoError::other("file name contained an unexpected NUL byte"));
    }
    for (;;) {
        int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0) return fd;
        // EINTR retries the open; any other errno becomes the IoError.
        if (errno != EINTR) return make_err(IoError::from_errno(errno));
    }
}

}  // namespace

// O_CLOEXEC keeps the descriptor from passing to programs started by exec.
Result<int, IoError> open_read_only(const std::string& path) { return open_path(path, O_RDONLY | O_CLOEXEC, 0); }

Result<int, IoError> create_for_writing(const std::string& path) {
    // With umask 022 the new file gets 0644; an existing file is emptied.
    return open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

Err<PyRaised> raise_path_error(const std::string& path, const IoError& error) {
    return raise_message(PyExc_OSError, path + ": " + error.to_string());
}

std::vector<std::vector<uint8_t>> split_by_lengths(const std::vector<uint32_t>& lengths, const uint8_t* data,
                                                   size_t size) {
    std::vector<std::vector<uint8_t>> parts;
    parts.reserve(lengths.size());
    size_t offset = 0;
    for (uint32_t len : lengths) {
        // Lengths {3, 5} over 6 bytes give parts of 3 and 3; any later length gives an empty part,
        // and offset never passes size.
        size_t take = std::min<size_t>(len, size - offset);
        parts.emplace_back(data + offset, data + offset + take);
        offset += take;
    }
    return parts;
}

PyResult<Ref> to_py_bytes_list(std::vector<std::vector<uint8_t>>&& parts) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    if (!list) return raised();
    for (size_t i = 0; i < parts.size(); ++i) {
        // Moving the part out frees it at the end of this pass, so at most one part is held beside
        // its bytes copy.
        std::vector<uint8_t> part = std::move(parts[i]);
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(part.data()),
                                                static_cast<Py_ssize_t>(part.size()));
        if (!b) return raised();
        // If a later bytes object cannot be made, Ref releases the partly filled list.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);  // steals b
    }
    // Empties the caller's vector of the already-hollow parts.
    parts.clear();
    return list;
}

}  // namespace zelk::py
