#include "python/binding.h"

#include <vector>

#include "python/errors.h"

namespace zelk::py {

namespace {

thread_local bool t_gil_held = false;

// References dropped by threads without the interpreter lock, released by
// the next thread that enters the binding with it.
std::mutex g_deferred_lock;
std::vector<PyObject*> g_deferred;
std::atomic<bool> g_have_deferred{false};

}  // namespace

bool gil_held_here() { return t_gil_held; }

GilHeldScope::GilHeldScope() : saved_(t_gil_held) { t_gil_held = true; }
GilHeldScope::~GilHeldScope() { t_gil_held = saved_; }

GilRelease::GilRelease() : saved_(t_gil_held) {
    t_gil_held = false;
    state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
    PyEval_RestoreThread(state_);
    t_gil_held = saved_;
}

void drain_deferred_releases() {
    if (!g_have_deferred.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> lk(g_deferred_lock);
        batch.swap(g_deferred);
        g_have_deferred.store(false, std::memory_order_release);
    }
    // A release may run arbitrary Python code (a __del__), which may itself
    // enter the binding; the batch is already detached from the list.
    for (PyObject* o : batch) Py_DECREF(o);
}

void release_without_gil(PyObject* obj) {
    if (!obj) return;
    if (t_gil_held) {
        Py_DECREF(obj);
        return;
    }
    try {
        std::lock_guard<std::mutex> lk(g_deferred_lock);
        g_deferred.push_back(obj);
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
    if (!lk.owns_lock()) {
        GilRelease unlocked;
        lk.lock();
    }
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
