// Python exceptions of the module: `ZelkError`, `PanicException`, the
// mapping of `ArchiveError` (`to_py_err`) and the note that names a failed
// argument. Every exception raised here carries exactly one argument, its
// message; an `OSError` built this way has `errno` and `strerror` None.
#pragma once

#include <string_view>

#include "bytes/error.h"
#include "python/binding.h"

namespace zelk::py {

// The process-wide `ZelkError` type (borrowed; created on first use).
// nullptr with an exception set when creation failed.
PyObject* zelk_error_type();

// The process-wide `PanicException` type, derived from BaseException.
PyObject* panic_exception_type();

// Sets `type(message)` as the pending exception. The message is UTF-8; an
// invalid sequence shows as U+FFFD.
Err<PyRaised> raise_message(PyObject* type, std::string_view message);

// Converts an archive error: kind Io -> OSError with the I/O text, every
// other kind -> ZelkError with the error's message.
Err<PyRaised> to_py_err(const ArchiveError& error);

// Adds the note "while processing '<arg>'" to the pending exception when the
// interpreter supports notes (3.11+); any failure to add it is ignored.
Err<PyRaised> add_arg_note(const char* arg);

// The single step of turning a failed type creation into an internal
// failure: reports the interpreter's error as unraisable, then raises
// `PanicException` with `text`.
Err<PyRaised> type_creation_failed(const char* text);

}  // namespace zelk::py
