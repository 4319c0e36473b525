/*
 * Wraps a decoded FastqRecord in the Python `Record` type: the object holds a pointer to a heap
 * copy of the record, which it owns and deletes in its dealloc. The getters, `len()` and `repr()`
 * only read it, and none of them can change it. `new_py_record` is the only place that builds
 * instances, since `tp_new` is `refuse_new`. The type object is created once and cached, and later
 * calls reuse it.
 */
#include "python/record.h"

#include <memory>
#include <string>

#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"

namespace zelk::py {

namespace {

// `record` is set only by `new_py_record`, right after allocation, and freed by `record_dealloc`.
struct RecordObject {
    PyObject_HEAD
    FastqRecord* record;  // owned; never null once the object is built
};

FastqRecord& record_of(PyObject* self) { return *reinterpret_cast<RecordObject*>(self)->record; }

PyObject* bytes_of(const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void record_dealloc(PyObject* self) {
    GilHeldScope held;
    delete reinterpret_cast<RecordObject*>(self)->record;
    free_instance(self);
}

// Each access copies the stored string into a new bytes object, so changing the result cannot
// affect the record.
PyObject* get_name(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] { return bytes_of(record_of(self).name); });
}
PyObject* get_sequence(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] { return bytes_of(record_of(self).sequence); });
}
PyObject* get_quality(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] { return bytes_of(record_of(self).quality); });
}

// Counts sequence bytes. For example, a sequence "ACGT" gives 4, and an empty sequence gives 0.
Py_ssize_t record_len(PyObject* self) {
    return boundary<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(record_of(self).sequence.size()); });
}

PyObject* record_repr(PyObject* self) {
    // For a 150-base read this gives "Record(name=" + the quote_text form of the name + ",
    // len=150)". If quoting fails, the pending error is propagated.
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const FastqRecord& r = record_of(self);
        auto name = quote_text(r.name);
        if (!name.ok()) return nullptr;
        std::string text = "Record(name=" + *name + ", len=" + std::to_string(r.sequence.size()) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyGetSetDef g_getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"sequence", get_sequence, nullptr, nullptr, nullptr},
    {"quality", get_quality, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kRecordDoc[] =
    "One decoded FASTQ record. `name` excludes the leading `@`; `sequence` and\n"
    "`quality` are raw bytes with no line endings.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRecordDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_sq_length, reinterpret_cast<void*>(record_len)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec g_spec = {"zelk.Record", sizeof(RecordObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* create_record_type() { return PyType_FromSpec(&g_spec); }

TypeCache g_record_type;

}  // namespace

PyObject* record_type() { return cached_type(g_record_type, create_record_type, "failed to create type object for `Record`"); }

PyResult<Ref> new_py_record(FastqRecord&& record) {
    // The record goes into a unique_ptr first, so that a failed type lookup or allocation frees it
    // on return. Ownership moves to the object only once the object exists.
    auto owned = std::make_unique<FastqRecord>(std::move(record));
    PyObject* type = record_type();
    if (!type) return raised();
    PyObject* obj = alloc_instance(type);
    if (!obj) return raised();
    reinterpret_cast<RecordObject*>(obj)->record = owned.release();
    return Ref(obj);
}

}  // namespace zelk::py
