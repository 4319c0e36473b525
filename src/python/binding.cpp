#include "python/binding.h"

#include <pthread.h>

#include <vector>

#include "core/pool/lifetime.h"
#include "python/errors.h"

namespace zelk::py {

namespace {

thread_local bool t_gil_held = false;
thread_local bool t_thread_ending = false;
thread_local PyThreadState* t_released_state = nullptr;

// References dropped by threads without the interpreter lock, released by
// the next thread that enters the binding with it. Allocated once and never
// destroyed: a decode thread may still drop a source while the process runs
// its exit-time destructors.
struct DeferredReleases {
    std::mutex lock;
    std::vector<PyObject*> objects;
};
DeferredReleases& g_deferred = *new DeferredReleases;
std::atomic<bool> g_have_deferred{false};

// The gate of `ForeignLockGate`; never destroyed (threads may pass it while
// the process exits).
ExitGate& g_foreign = *new ExitGate;

// The interpreter's exit hook: runs before finalization, lock held.
PyObject* close_foreign_gate(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    g_foreign.close_and_wait();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_zelk_exit_hook", close_foreign_gate, METH_NOARGS, nullptr};

// A forked child has only the forking thread, which holds the interpreter
// lock and so is not inside.
void foreign_gate_after_fork() { g_foreign.keep(0); }

}  // namespace

ForeignLockGate::ForeignLockGate() : entered_(g_foreign.enter()) {}

ForeignLockGate::~ForeignLockGate() {
    if (entered_) g_foreign.leave();
}

int register_exit_hook() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, foreign_gate_after_fork); });
    g_foreign.reopen();
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref hook(PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr));
    if (!hook) return -1;
    Ref done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return done ? 0 : -1;
}

bool gil_held_here() { return t_gil_held; }

GilHeldScope::GilHeldScope() : saved_(t_gil_held) { t_gil_held = true; }
GilHeldScope::~GilHeldScope() { t_gil_held = saved_; }

void note_thread_ending() { t_thread_ending = true; }

// Py_IsInitialized turns false as soon as finalization begins, at the same
// moment the interpreter starts ending threads that ask for the lock.
bool may_release_refs() { return !t_thread_ending && Py_IsInitialized(); }

ReleasedLock release_gil() {
    ReleasedLock r{nullptr, t_gil_held, t_released_state};
    t_gil_held = false;
    r.state = PyEval_SaveThread();
    t_released_state = r.state;
    return r;
}

// The handler binds a null reference by design of the ABI (see `boundary`).
__attribute__((no_sanitize("null"))) void retake_gil(const ReleasedLock& released) {
    try {
        PyEval_RestoreThread(released.state);
    } catch (abi::__forced_unwind&) {
        note_thread_ending();
        throw;
    }
    t_released_state = released.outer_released;
    t_gil_held = released.held_before;
}

PyThreadState* released_thread_state() { return t_released_state; }

void drain_deferred_releases() {
    if (!g_have_deferred.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> lk(g_deferred.lock);
        batch.swap(g_deferred.objects);
        g_have_deferred.store(false, std::memory_order_release);
    }
    // A release may run arbitrary Python code (a __del__), which may itself
    // enter the binding; the batch is already detached from the list.
    for (PyObject* o : batch) Py_DECREF(o);
}

void release_without_gil(PyObject* obj) {
    if (!obj || !may_release_refs()) return;
    if (t_gil_held) {
        Py_DECREF(obj);
        return;
    }
    try {
        std::lock_guard<std::mutex> lk(g_deferred.lock);
        g_deferred.objects.push_back(obj);
        g_have_deferred.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory for the queue: leaking one reference is the only
        // choice that neither blocks this thread nor touches Python unlocked.
    }
}

bool BorrowFlag::acquire_shared() {
    int64_t cur = count_.load(std::memory_order_relaxed);
    do {
        if (cur == -1) {
            raise_message(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
    } while (!count_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
}

PyObject* cached_type(TypeCache& cache, PyObject* (*create)(), const char* failure_text) {
    if (PyObject* t = cache.type.load(std::memory_order_acquire)) return t;
    std::unique_lock<std::mutex> lk(cache.lock, std::try_to_lock);
    if (!lk.owns_lock()) without_gil([&] { lk.lock(); });
    if (PyObject* t = cache.type.load(std::memory_order_acquire)) return t;
    PyObject* t = create();
    if (!t) {
        type_creation_failed(failure_text);
        return nullptr;
    }
    cache.type.store(t, std::memory_order_release);  // kept for the life of the process
    return t;
}

PyObject* alloc_instance(PyObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    return alloc(reinterpret_cast<PyTypeObject*>(type), 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

}  // namespace zelk::py
