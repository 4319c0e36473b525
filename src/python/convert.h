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

// Optional row-group list: None means absent (every group); any sequence
// except str, each item an unsigned 64-bit integer, in the caller's order
// with repeats. Converted in two steps, so that the numbers are checked
// against the archive's row-group count as they are converted and a long
// sequence (a huge range) is never stored first:
// `begin` checks the object at once: a str (TypeError "Can't extract `str`
// to `Vec`"), a non-sequence (TypeError), or a failure to iterate it raise
// their errors with the note. Then, once the count is known, `take` converts
// the items in order and stops at the first one that fails: an item that
// does not convert raises its error with the note, a number at or above the
// count raises ZelkError "malformed zelk block: row-group index out of
// range". When the count cannot be known (the source or its index failed),
// `item_error` converts the items without keeping them, so that a bad item
// is still reported before the source's or the archive's error.
class GroupsArg {
public:
    static PyResult<GroupsArg> begin(PyObject* obj, const char* arg);
    // None: every group in index order.
    bool all() const { return !iter_; }
    PyResult<std::vector<uint64_t>> take(uint64_t count);
    // True when an item failed to convert (its error is set); false when
    // every item converts (no error set).
    bool item_error();

private:
    GroupsArg(Ref iter, const char* arg) : iter_(std::move(iter)), arg_(arg) {}
    Ref iter_;
    const char* arg_;
};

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
