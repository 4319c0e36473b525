// The _zelk extension module: multi-phase initialisation with a single
// execution step that adds the classes, `ZelkError` and the functions, in
// that order, each name appended to `__all__`. Limited API 3.9.
#include "python/module.h"

#include <string>

#include "core/pool/lifetime.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/estimate.h"

namespace zelk::py {

namespace {

// Appends name to the module's __all__ (creating it) and sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all) return -1;
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        raise_message(PyExc_TypeError, "`__all__` must be a list");
        return -1;
    }
    Ref s(PyUnicode_FromString(name));
    if (!s || PyList_Append(all.get(), s.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

struct ClassEntry {
    const char* name;
    PyObject* (*type)();
};

// Registration order of the classes; the remaining ones slot in here in order.
const ClassEntry kClasses[] = {
    {"Record", record_type},
    {"Reader", reader_type},
    {"Info", info_type},
    {"Index", index_type},
    {"GroupLoc", group_loc_type},
    {"Estimate", estimate_type},
};

// Registration order of the functions.
PyMethodDef* const kFunctions[] = {
    &open_def,
    &decompress_to_path_def,
    &decompress_to_bytes_def,
    &inspect_def,
    &open_index_def,
    &read_names_def,
    &read_sequences_def,
    &read_qualities_def,
    &read_block_def,
    &estimate_def,
    &verify_def,
    &parse_index_suffix_def,
    &decode_names_bytes_def,
    &decode_sequences_bytes_def,
    &decode_qualities_bytes_def,
    &quality_needs_sequence_bytes_def,
};

int init_module(PyObject* module) {
    return boundary(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            raise_message(PyExc_TypeError, "init_module expects a module");
            return -1;
        }
        for (const ClassEntry& c : kClasses) {
            PyObject* type = c.type();
            if (!type || add_public(module, c.name, type) < 0) return -1;
        }
        // Decodes must stop using the thread pool, and decode threads must
        // stop asking for the lock, before the process and the interpreter
        // tear down what those need.
        guard_pool_at_exit();
        if (register_exit_hook() < 0) return -1;
        PyObject* err = zelk_error_type();
        if (!err || add_public(module, "ZelkError", err) < 0) return -1;

        Ref module_name(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (PyMethodDef* def : kFunctions) {
            Ref fn(PyCFunction_NewEx(def, module, module_name.get()));
            if (!fn || add_public(module, def->ml_name, fn.get()) < 0) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_zelk",
    "The compiled core module. The Python package `zelk` imports and re-exports this module and adds its "
    "remote-access layer on top.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* t = reinterpret_cast<PyObject*>(type);
        auto text_attr = [&](const char* attr) -> std::string {
            Ref v(PyObject_GetAttrString(t, attr));
            Ref b(v && PyUnicode_Check(v.get()) ? PyUnicode_AsUTF8String(v.get()) : nullptr);
            PyErr_Clear();
            if (!b) return "<unknown>";
            return std::string(PyBytes_AsString(b.get()), static_cast<size_t>(PyBytes_Size(b.get())));
        };
        raise_message(PyExc_TypeError,
                      "cannot create '" + text_attr("__module__") + "." + text_attr("__qualname__") + "' instances");
        return nullptr;
    });
}

}  // namespace zelk::py

PyMODINIT_FUNC PyInit__zelk(void) { return PyModuleDef_Init(&zelk::py::g_module); }
