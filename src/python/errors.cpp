/*
 * Creates the module's two exception types on first use and raises messages as Python exceptions.
 * Every message goes through raise_message, which decodes it from UTF-8, replacing bad bytes.
 * to_py_err maps an ArchiveError to OSError or ZelkError, and add_arg_note adds the argument's
 * name to whatever exception is pending.
 */
#include "python/errors.h"

#include <string>

namespace zelk::py {

namespace {

// Empty until the first call that needs the type fills it.
TypeCache g_zelk_error;
TypeCache g_panic;

PyObject* create_zelk_error() {
    return PyErr_NewExceptionWithDoc("zelk.ZelkError", "Base error for zelk archive failures.", nullptr, nullptr);
}

PyObject* create_panic() {
    return PyErr_NewExceptionWithDoc(
        "zelk.PanicException",
        "An internal failure of the zelk extension (a broken invariant, not bad input).\n\n"
        "Derived from BaseException so that `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
}

Ref utf8_text(std::string_view s) {
    return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

PyObject* zelk_error_type() {
    return cached_type(g_zelk_error, create_zelk_error, "Failed to initialize new exception type.");
}

PyObject* panic_exception_type() {
    // Without its own type nothing better than RuntimeError is left.
    if (PyObject* t = g_panic.type.load(std::memory_order_acquire)) return t;
    std::unique_lock<std::mutex> lk(g_panic.lock, std::try_to_lock);
    // If another thread holds the lock, the GIL is released while waiting, since the holder may
    // need the GIL to finish creating the type.
    if (!lk.owns_lock()) without_gil([&] { lk.lock(); });
    // Checked again, since the lock holder may have stored the type in the meantime.
    if (PyObject* t = g_panic.type.load(std::memory_order_acquire)) return t;
    PyObject* t = create_panic();
    if (!t) {
        // Creation failure is reported as unraisable and not cached, so a later call tries again.
        PyErr_WriteUnraisable(nullptr);
        return PyExc_RuntimeError;
    }
    g_panic.type.store(t, std::memory_order_release);
    return t;
}

void raise_panic(const char* text) { raise_message(panic_exception_type(), text ? text : ""); }

Err<PyRaised> type_creation_failed(const char* text) {
    PyErr_WriteUnraisable(nullptr);
    raise_panic(text);
    return raised();
}

Err<PyRaised> raise_message(PyObject* type, std::string_view message) {
    Ref text = utf8_text(message);
    if (!text) return raised();  // MemoryError (or the decoder's error) is set
    // A str value is wrapped as the one argument when the exception is
    // instantiated: OSError(msg) leaves errno and strerror None.
    PyErr_SetObject(type, text.get());
    return raised();
}

Err<PyRaised> to_py_err(const ArchiveError& error) {
    std::string text = error.to_string();
    // I/O failures become plain OSError; every other kind becomes ZelkError.
    if (error.kind() == ErrorKind::Io) return raise_message(PyExc_OSError, text);
    PyObject* type = zelk_error_type();
    if (!type) return raised();
    return raise_message(type, text);
}

Err<PyRaised> add_arg_note(const char* arg) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // With no exception pending there is nothing to annotate.
    if (!type) return raised();
    // Normalizing makes value an exception instance, which is the object that add_note is called
    // on.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    if (value) {
        std::string note = std::string("while processing '") + arg + "'";
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();  // no add_note before 3.11; a failing one is ignored too
        }
    }
    PyErr_Restore(type, value, tb);
    return raised();
}

}  // namespace zelk::py
