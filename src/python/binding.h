// Small pieces every part of the extension module shares: owned references,
// the Python-error-as-value marker, the interpreter-lock guards and the
// boundary that turns stray C++ exceptions into Python exceptions.
//
// Everything here runs with the interpreter lock held unless a function says
// otherwise. The module is built against the limited API of CPython 3.9.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "bytes/result.h"

namespace zelk::py {

// "A Python exception is set on this thread": the error value of every
// binding routine that talks to the interpreter.
struct PyRaised {};

template <typename T>
using PyResult = Result<T, PyRaised>;

inline Err<PyRaised> raised() { return Err<PyRaised>{PyRaised{}}; }

// At interpreter shutdown a thread that asks for the interpreter lock is
// ended by unwinding its stack (a forced unwind, `abi::__forced_unwind`).
// Every place where the binding asks for the lock catches that unwind, notes
// it here and lets it go on. The thread has no valid thread state then, so
// no destructor on its way may touch a Python object.
void note_thread_ending();

// Whether Python references may be released on this thread: false on a
// thread being ended as above, and on every thread once the interpreter has
// begun to finalize (a daemon thread then has no valid thread state; the
// finalizing thread merely leaks what the process is about to drop anyway).
bool may_release_refs();

// An owned (strong) reference; releases it on destruction. Only used with
// the interpreter lock held. At shutdown the reference may be left alone
// instead (see `may_release_refs`).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            drop();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { drop(); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    void drop() {
        if (p_ && may_release_refs()) Py_DECREF(p_);
    }

    PyObject* p_ = nullptr;
};

// Whether the calling thread is known to hold the interpreter lock inside the
// binding. The limited API cannot ask the interpreter, so the binding keeps
// track itself: entries through `boundary` and the lock taken for a file-like
// read set it, `without_gil` clears it. A thread that never entered the
// binding (a decode thread) reads false.
bool gil_held_here();

// Marks the calling thread as holding the lock for the guard's lifetime
// (entries that do not go through `boundary`, such as deallocators).
class GilHeldScope {
public:
    GilHeldScope();
    ~GilHeldScope();
    GilHeldScope(const GilHeldScope&) = delete;
    GilHeldScope& operator=(const GilHeldScope&) = delete;

private:
    bool saved_;
};

// The interpreter lock as `without_gil` gave it up: the thread state to
// restore, and what the thread knew about holding the lock before.
struct ReleasedLock {
    PyThreadState* state;
    bool held_before;
    PyThreadState* outer_released;
};

// Gives up the lock (PyEval_SaveThread) and records the thread state, so
// that a file-like read on this thread takes the lock back with it.
ReleasedLock release_gil();

// Takes the lock back. At interpreter shutdown this ends the thread by a
// forced unwind, which is noted (`note_thread_ending`) and let through.
void retake_gil(const ReleasedLock& released);

// The thread state that `without_gil` released on this thread and has not
// taken back yet, or null (a thread that never entered the binding, such as
// a record decode thread).
PyThreadState* released_thread_state();

// Runs `work` with the interpreter lock released: the one way the binding
// lets other Python threads run during archive work. `work` must not touch a
// Python object, and no destructor that releases a Python object should be
// live in the caller across this call.
//
// The lock is taken back in this function's body, never in a destructor:
// at interpreter shutdown, taking it ends a daemon thread by a forced unwind,
// which must not meet a noexcept frame (every destructor is one) and must not
// ask for the lock a second time. An unwind that starts inside `work` (a
// file-like read that asked for the lock) goes on without the lock.
template <typename F>
__attribute__((no_sanitize("null"))) void without_gil(F&& work) {
    const ReleasedLock released = release_gil();
    try {
        work();
    } catch (abi::__forced_unwind&) {
        note_thread_ending();
        throw;
    } catch (...) {
        retake_gil(released);
        throw;
    }
    retake_gil(released);
}

// Threads without a thread state of their own (record decode threads) ask
// for the lock only inside this gate. The interpreter frees its state once it
// has finalized, and such a thread asking for the lock after that would use
// freed memory; so an interpreter exit hook (`register_exit_hook`) closes the
// gate before finalization and waits, with the lock released, until the
// threads inside have left. `ok()` is false once it is closed: the thread
// must not ask for the lock. The scope ends as soon as the lock is held, never
// around what the thread then does with it (a read that may block for good):
// with a thread state and the lock, the thread is an ordinary Python thread,
// which finalization ends like any daemon thread.
class ForeignLockGate {
public:
    ForeignLockGate();
    ~ForeignLockGate();
    ForeignLockGate(const ForeignLockGate&) = delete;
    ForeignLockGate& operator=(const ForeignLockGate&) = delete;
    bool ok() const { return entered_; }

private:
    bool entered_;
};

// Registers the hook above with the interpreter's `atexit` (and opens the
// gate again after a re-initialisation); module execution step, lock held.
int register_exit_hook();

// Performs the reference releases that threads without the lock queued
// (see `release_without_gil`). Called at every entry into the binding.
void drain_deferred_releases();

// Drops one reference from any thread: at once when the lock is known to be
// held here, otherwise queued for the next entry into the binding.
void release_without_gil(PyObject* obj);

// A type object created at most once per process and cached for good.
// Creation is serialised by a mutex; a thread that has to wait for another
// thread's creation releases the interpreter lock meanwhile, so two threads
// importing at once cannot deadlock.
struct TypeCache {
    std::atomic<PyObject*> type{nullptr};
    std::mutex lock;
};

// Returns the cached type (borrowed), creating it with `create` (a new
// reference, or nullptr with an exception set) on first use. A failed
// creation is reported as unraisable and becomes `PanicException` with
// `failure_text`; nullptr is returned then.
PyObject* cached_type(TypeCache& cache, PyObject* (*create)(), const char* failure_text);

// A new instance of the heap type `type` through its tp_alloc slot; nullptr
// with an exception set when that fails.
PyObject* alloc_instance(PyObject* type);

// The end of every dealloc: frees `self` through its type's tp_free slot and
// drops the reference each heap-type instance holds on its type.
void free_instance(PyObject* self);

// Raises `PanicException` with `text` (errors.cpp).
void raise_panic(const char* text);

// The borrow flag of the classes whose methods read shared state (`Index`,
// `Info`): the number of calls reading the object, or -1 while one call has
// it exclusively. Changed atomically so that any thread holding the lock may
// use the object.
class BorrowFlag {
public:
    // Takes a shared use; refused with RuntimeError "Already mutably
    // borrowed" while an exclusive use is active.
    bool acquire_shared();
    void release_shared() { count_.fetch_sub(1, std::memory_order_release); }

private:
    std::atomic<int64_t> count_{0};
};

// A shared use for one method, getter or representation; released on every path.
class SharedUse {
public:
    explicit SharedUse(BorrowFlag& flag) : flag_(flag.acquire_shared() ? &flag : nullptr) {}
    ~SharedUse() {
        if (flag_) flag_->release_shared();
    }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;
    // False when the use was refused (the RuntimeError is set).
    bool ok() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

// Runs one entry of the module (function, method, getter). A C++ exception
// that escapes the body is an internal failure: it becomes `PanicException`
// (or `MemoryError` when allocation failed) instead of crashing the process.
//
// A forced unwind carries no exception object, so its handler binds a null
// reference by design of the ABI; the null-reference check of the undefined-
// behaviour sanitizer is switched off here for that one handler's sake.
template <typename R, typename F>
__attribute__((no_sanitize("null"))) R boundary(R on_error, F&& body) {
    GilHeldScope held;
    drain_deferred_releases();
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        note_thread_ending();
        throw;  // thread exit at interpreter shutdown: let the unwind through
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("internal failure in the zelk extension");
    }
    return on_error;
}

}  // namespace zelk::py
