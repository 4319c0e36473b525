// The _zelk extension module: multi-phase initialisation, limited API 3.9.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* g_zelk_error = nullptr;

PyObject* zelk_error_type() {
    if (!g_zelk_error) {
        g_zelk_error = PyErr_NewExceptionWithDoc("zelk.ZelkError", "Base error for zelk archive failures.",
                                                 nullptr, nullptr);
    }
    return g_zelk_error;
}

// Appends name to the module's __all__ (creating it) and sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    if (!PyList_Check(all)) {
        Py_DECREF(all);
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return -1;
    }
    PyObject* s = PyUnicode_FromString(name);
    int rc = s ? PyList_Append(all, s) : -1;
    Py_XDECREF(s);
    Py_DECREF(all);
    if (rc < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

int init_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "init_module expects a module");
        return -1;
    }
    PyObject* err = zelk_error_type();
    if (!err) return -1;
    return add_public(module, "ZelkError", err);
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

PyMODINIT_FUNC PyInit__zelk(void) { return PyModuleDef_Init(&g_module); }
