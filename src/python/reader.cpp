// `open` and the `Reader` iterator over a record stream.
//
// The C++ state of a `Reader` (the record stream, the owner thread, the
// borrow flag) lives in a heap object that the Python object points to. It
// is freed only by a teardown on the owner thread; a `Reader` dropped on
// another thread reports an unraisable RuntimeError and leaves that state
// alone (its decode thread may still be running and is never joined).
//
// Every wait on the decode thread (a receive, the join at the end, the
// teardown) happens with the interpreter lock released: a decode thread that
// reads a Python file-like object takes the lock for each read, so joining it
// while holding the lock could deadlock.
#include "python/reader.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "core/stream/record_stream.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/record.h"
#include "python/source.h"

namespace zelk::py {

namespace {

constexpr const char* kUnsendableUse = "_zelk::PyReader is unsendable, but sent to another thread";
constexpr const char* kUnsendableDrop = "_zelk::PyReader is unsendable, but is being dropped on another thread";

struct ReaderState {
    ReaderState(RecordStream&& s, std::shared_ptr<KeptInterrupt> i)
        : stream(std::move(s)), interrupt(std::move(i)), owner(std::this_thread::get_id()) {}
    RecordStream stream;
    // Where a file-like source keeps an interrupt raised by its `read`;
    // null for the other sources.
    std::shared_ptr<KeptInterrupt> interrupt;
    const std::thread::id owner;
    // 0 free, n > 0 shared uses, -1 the exclusive use of `__next__`.
    std::atomic<int64_t> borrow{0};
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* state;  // owned; null only for an object that never got one
};

ReaderState* state_of(PyObject* self) { return reinterpret_cast<ReaderObject*>(self)->state; }

bool check_owner(const ReaderState& st) {
    if (std::this_thread::get_id() == st.owner) return true;
    raise_panic(kUnsendableUse);
    return false;
}

// A shared use taken and given back at once (`__iter__`, `__exit__`).
bool touch_shared(ReaderState& st) {
    if (st.borrow.load(std::memory_order_acquire) == -1) {
        raise_message(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    return true;
}

// The teardown with the lock released, keeping any pending exception; the
// references that the decode thread dropped are released afterwards.
void teardown_unlocked(RecordStream& s) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    without_gil([&]() noexcept {
        try {
            shutdown_reader(s);
        } catch (...) {
            // Joining cannot fail here (the thread never joins itself).
        }
    });
    drain_deferred_releases();
    PyErr_Restore(type, value, tb);
}

// ------------------------------------------------------------ Reader

void reader_dealloc(PyObject* self) {
    GilHeldScope held;
    ReaderState* st = state_of(self);
    if (st) {
        if (std::this_thread::get_id() == st->owner) {
            teardown_unlocked(st->stream);
            delete st;
        } else {
            PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &value, &tb);
            raise_message(PyExc_RuntimeError, kUnsendableDrop);
            PyErr_WriteUnraisable(nullptr);
            PyErr_Restore(type, value, tb);
            // `st` is deliberately not freed: it belongs to the owner thread.
        }
        reinterpret_cast<ReaderObject*>(self)->state = nullptr;
    }
    free_instance(self);
}

PyObject* reader_iter(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        ReaderState& st = *state_of(self);
        if (!check_owner(st) || !touch_shared(st)) return nullptr;
        Py_INCREF(self);
        return self;
    });
}

// The exclusive use is taken in one boundary and given back in another,
// around the wait without the lock.
PyObject* reader_next(PyObject* self) {
    ReaderState* st = state_of(self);
    const bool go = boundary(false, [&]() -> bool {
        if (!check_owner(*st)) return false;
        int64_t expected = 0;
        if (!st->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            raise_message(PyExc_RuntimeError, "Already borrowed");
            return false;
        }
        return true;
    });
    if (!go) return nullptr;

    std::optional<ArchiveResult<std::optional<FastqRecord>>> got;
    bool internal_failure = false;
    without_gil([&]() noexcept {
        try {
            got.emplace(receive_record(st->stream));
        } catch (...) {
            internal_failure = true;  // raised below, with the lock
        }
    });

    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        st->borrow.store(0, std::memory_order_release);
        if (!st->stream.thread) drain_deferred_releases();  // the source the thread dropped
        if (internal_failure || !got) {
            raise_panic("record stream failed unexpectedly");
            return nullptr;
        }
        // The records decoded before an interrupt come first; then it is
        // raised in place of the error (or the end) that the decode saw.
        if ((!got->ok() || !got->value()) && raise_kept_interrupt(st->interrupt.get())) return nullptr;
        if (!got->ok()) {
            to_py_err(got->error());
            return nullptr;
        }
        std::optional<FastqRecord>& rec = got->value();
        if (!rec) return nullptr;  // the end: no object and no exception
        auto obj = new_py_record(std::move(*rec));
        if (!obj.ok()) return nullptr;
        return obj->release();
    });
}

PyObject* reader_enter(PyObject* self, PyObject*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        Py_INCREF(self);
        return self;
    });
}

PyObject* reader_exit(PyObject* self, PyObject*, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        if (kwargs && PyDict_Size(kwargs) > 0) {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *val = nullptr;
            PyDict_Next(kwargs, &pos, &key, &val);
            Ref repr(PyObject_Repr(key));
            Ref utf8(repr ? PyUnicode_AsUTF8String(repr.get()) : nullptr);
            if (!utf8) return nullptr;
            raise_message(PyExc_TypeError,
                          std::string("Reader.__exit__() got an unexpected keyword argument ") +
                              PyBytes_AsString(utf8.get()));
            return nullptr;
        }
        ReaderState& st = *state_of(self);
        if (!check_owner(st) || !touch_shared(st)) return nullptr;
        Py_INCREF(Py_False);
        return Py_False;
    });
}

PyMethodDef g_reader_methods[] = {
    {"__enter__", reinterpret_cast<PyCFunction>(reader_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char kReaderDoc[] =
    "A streaming iterator over an archive's records, in original file order.\n"
    "Handles every layout, including globally-reordered archives.\n"
    "\n"
    "The object is pinned to the thread that created it, because it owns the\n"
    "receiving end of the record channel that its decode thread fills; using or\n"
    "dropping it on another thread is an error.";

PyType_Slot g_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(kReaderDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(reader_next)},
    {Py_tp_methods, g_reader_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec g_reader_spec = {"zelk.Reader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, g_reader_slots};

PyObject* create_reader_type() { return PyType_FromSpec(&g_reader_spec); }

TypeCache g_reader_type;

// ------------------------------------------------------------ open

PyObject* open_reader(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", "threads", "streams", "password", nullptr};
        PyObject *source = nullptr, *threads = nullptr, *streams = nullptr, *password = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:open", const_cast<char**>(kw), &source, &threads,
                                         &streams, &password)) {
            return nullptr;
        }
        uint64_t n_threads = 0;
        if (threads) {
            auto t = to_u64(threads, "threads");
            if (!t.ok()) return nullptr;
            n_threads = *t;
        }
        auto select = streams_from_py(streams);
        if (!select.ok()) return nullptr;

        auto src = open_stream_source(source);
        if (!src.ok()) return nullptr;
        StreamSource in = std::move(*src);
        std::shared_ptr<KeptInterrupt> interrupt = interrupt_of(*in);
        auto pass = password_from_py(password);
        if (!pass.ok()) {
            in.reset();  // an opened file is closed before the error is raised
            return nullptr;
        }

        auto spawned = spawn_record_thread(std::move(in), n_threads, *select, std::move(*pass));
        if (!spawned.ok()) {
            raise_panic(spawned.error().to_string().c_str());
            return nullptr;
        }
        RecordStream stream = std::move(*spawned);

        // From here on a failure must tear the stream down with the lock
        // released (the decode thread may be waiting for it).
        std::unique_ptr<ReaderState> st;
        try {
            st = std::make_unique<ReaderState>(std::move(stream), std::move(interrupt));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            teardown_unlocked(stream);
            return nullptr;
        }
        PyObject* type = reader_type();
        PyObject* obj = type ? alloc_instance(type) : nullptr;
        if (!obj) {
            teardown_unlocked(st->stream);
            return nullptr;
        }
        reinterpret_cast<ReaderObject*>(obj)->state = st.release();
        return obj;
    });
}

const char kOpenDoc[] =
    "open(source, *, threads=0, streams=None, password=None)\n"
    "--\n"
    "\n"
    "Open an archive for streaming record iteration. `source` may be a path,\n"
    "`bytes`, or a file-like object with `.read()`, such as a streaming HTTP\n"
    "response.\n"
    "\n"
    "`streams` picks what is decoded: `None` (the default) decodes everything;\n"
    "otherwise one stream name or an iterable of them, from 'names' (or\n"
    "'name'), 'sequence' (or 'seq') and 'quality' (or 'qual'). Deselected\n"
    "`Record` fields come back as empty `bytes`,\n"
    "and their coded streams are genuinely skipped \xE2\x80\x94 never entropy-decoded.\n"
    "Selecting only the sequence (`streams='sequence'`) saves the most on\n"
    "long-read archives, where quality dominates. Caveats: a skipped\n"
    "stream's integrity digest cannot be checked (use `verify` for a full\n"
    "check), and on long-read archives quality is coded against the bases, so\n"
    "selecting quality still decodes the sequence stream internally.";

}  // namespace

PyResult<StreamSelect> streams_from_py(PyObject* obj) {
    if (!obj || obj == Py_None) return StreamSelect::all();
    StreamSelect sel{false, false, false};
    auto pick = [&](PyObject* utf8) -> bool {
        std::string_view text(PyBytes_AsString(utf8), static_cast<size_t>(PyBytes_Size(utf8)));
        auto kind = parse_stream_name(text);
        if (!kind.ok()) return false;
        switch (*kind) {
            case StreamKind::Names: sel.names = true; break;
            case StreamKind::Sequence: sel.sequence = true; break;
            case StreamKind::Quality: sel.quality = true; break;
        }
        return true;
    };
    if (PyUnicode_Check(obj)) {
        Ref utf8(PyUnicode_AsUTF8String(obj));
        if (utf8) {
            if (!pick(utf8.get())) return raised();
            return sel;
        }
        PyErr_Clear();  // not encodable: iterated like any other object
    }
    Ref it(PyObject_GetIter(obj));
    if (!it) {
        PyErr_Clear();
        return raise_message(PyExc_TypeError,
                             "streams must be None, a stream name, or an iterable of stream names "
                             "('names', 'sequence', 'quality')");
    }
    while (Ref item{PyIter_Next(it.get())}) {
        if (!PyUnicode_Check(item.get())) {
            return raise_message(PyExc_TypeError,
                                 "streams items must be str stream names ('names', 'sequence', 'quality')");
        }
        Ref utf8(PyUnicode_AsUTF8String(item.get()));
        if (!utf8 || !pick(utf8.get())) return raised();
    }
    if (PyErr_Occurred()) return raised();
    return sel;
}

PyObject* reader_type() {
    return cached_type(g_reader_type, create_reader_type, "failed to create type object for `Reader`");
}

PyMethodDef open_def = {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_reader)),
                        METH_VARARGS | METH_KEYWORDS, kOpenDoc};

}  // namespace zelk::py
