// The `Reader` class and the `open` function: an archive's records streamed
// into Python one at a time from a decode thread (core/container/record_stream.h).
//
// `open` converts its arguments with the lock held, starts the decode thread
// and returns a `Reader`; it reads no byte of the archive itself, so every
// archive error is raised by `__next__`, after the records decoded before it.
// A `Reader` is pinned to the thread that called `open`: `__iter__`,
// `__next__` and `__exit__` raise `PanicException` on any other thread, and
// only the owner thread tears it down (release the channel, then join the
// thread with the lock released). `__next__` waits for a record, and joins
// the thread at the end, with the lock released. A forked child has none of
// its parent's decode threads: there `__next__` on an inherited `Reader`
// raises OSError at once, and releasing it leaves the thread and channel alone.
//
// The registration entries (`reader_type`, `open_def`) are in module.h.
#pragma once

#include "core/block/stream_select.h"
#include "python/binding.h"

namespace zelk::py {

// The `streams` argument of `open`: absent or None selects all three
// streams; a str (UTF-8 encodable) is one stream name, parsed whole; anything
// else is iterated, each item a str stream name. Not iterable: TypeError
// "streams must be None, a stream name, or an iterable of stream names
// ('names', 'sequence', 'quality')"; an item not a str: TypeError "streams
// items must be str stream names ('names', 'sequence', 'quality')"; a bad
// name: the ValueError of `parse_stream_name`. No "while processing" note.
// Lock held.
PyResult<StreamSelect> streams_from_py(PyObject* obj);

}  // namespace zelk::py
