// Conversion of Python arguments into plain owned values, and of decoded
// streams back into Python objects.
//
// Typed conversions (integers, bools, paths, bytes, text, row-group lists)
// take the argument's name: on failure they leave the conversion's own
// exception set, with the note "while processing '<name>'" added (3.11+),
// and return `PyRaised`. The body conversions (`password_from_py`, sources
// in source.h) raise their own messages without a note.
//
// Every routine here needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "core/container/footer.h"
#include "python/binding.h"

namespace zelk::py {

// Unsigned 64-bit integer: an int (so True is 1) taken exactly, other objects
// through __index__. Out of range: OverflowError; no __index__: TypeError.
PyResult<uint64_t> to_u64(PyObject* obj, const char* arg);

// Strict bool: True, False, or NumPy's boolean scalar. Integers are refused.
PyResult<bool> to_bool(PyObject* obj, const char* arg);

// A path: a str, or an object whose os.fspath() is a str; returned as the
// file-system encoding of the text (bytes, possibly not UTF-8).
PyResult<std::string> to_path(PyObject* obj, const char* arg);

// A `bytes` object (subclasses included), viewed in place: valid only while
// the object lives and the lock is held.
struct BytesView {
    const uint8_t* data;
    size_t size;
};
PyResult<BytesView> to_bytes_view(PyObject* obj, const char* arg);

// A `str` (subclasses included) as UTF-8.
PyResult<std::string> to_text(PyObject* obj, const char* arg);

// Optional row-group list: None means absent; any sequence except str, each
// item an unsigned 64-bit integer, in the caller's order with repeats.
PyResult<std::optional<std::vector<uint64_t>>> to_groups(PyObject* obj, const char* arg);

// A passphrase: absent (nullopt) for a null pointer or None; bytes copied;
// str as UTF-8. Anything else: TypeError "password must be str or bytes".
// Present but empty is not absent.
using Passphrase = std::optional<std::string>;
PyResult<Passphrase> password_from_py(PyObject* obj);

// A stream name, compared exactly: "names"/"name", "sequence"/"seq",
// "quality"/"qual". Anything else: ValueError "unknown stream "<text>";
// expected 'names', 'sequence', or 'quality'" (the text quoted as below).
PyResult<StreamKind> parse_stream_name(std::string_view text);

// Text rendered the way messages quote it: inside double quotes, a backslash
// before '"' and '\\', \t \r \n \0 for those characters, \u{hex} for any
// other non-printable character. `utf8` is decoded lossily first.
PyResult<std::string> quote_text(std::string_view utf8);

// Path helpers shared by every function that opens a file.
// Opens read-only. A path with a NUL byte cannot name a file and fails
// without reaching the system.
Result<int, IoError> open_read_only(const std::string& path);
// Creates or truncates for writing, mode 0666 before the umask; NUL bytes as
// for open_read_only.
Result<int, IoError> create_for_writing(const std::string& path);
// Raises OSError "<path>: <io text>", the path shown as (lossy) UTF-8.
Err<PyRaised> raise_path_error(const std::string& path, const IoError& error);

// One owned copy per length, in order; bytes after the last slice are
// ignored. The caller guarantees the lengths fit `size` (decoded streams
// always do); a length past the end is cut at the end rather than read past it.
std::vector<std::vector<uint8_t>> split_by_lengths(const std::vector<uint32_t>& lengths, const uint8_t* data,
                                                   size_t size);

// A Python list of new `bytes` objects, one per vector, in order; each vector
// is released as soon as it is copied.
PyResult<Ref> to_py_bytes_list(std::vector<std::vector<uint8_t>>&& parts);

// The type name of obj for messages ("int", "NoneType").
std::string type_name(PyObject* obj);

}  // namespace zelk::py
