// What the execution step registers: the class types and the function
// definitions that the other files of the module provide. module.cpp adds
// them in a fixed order (classes, `ZelkError`, functions), appending each
// name to `__all__`.
#pragma once

#include "python/binding.h"

namespace zelk::py {

// Class types: each returns the process-wide cached type object (borrowed),
// creating it on first use; nullptr with an exception set on failure.
PyObject* record_type();
PyObject* reader_type();
PyObject* info_type();
PyObject* index_type();
PyObject* group_loc_type();

// Function definitions (METH_VARARGS | METH_KEYWORDS), bound to the module
// when it is executed.
extern PyMethodDef open_def;
extern PyMethodDef decompress_to_path_def;
extern PyMethodDef decompress_to_bytes_def;
extern PyMethodDef inspect_def;
extern PyMethodDef open_index_def;
extern PyMethodDef read_names_def;
extern PyMethodDef read_sequences_def;
extern PyMethodDef read_qualities_def;
extern PyMethodDef read_block_def;
extern PyMethodDef verify_def;
extern PyMethodDef parse_index_suffix_def;
extern PyMethodDef decode_names_bytes_def;
extern PyMethodDef decode_sequences_bytes_def;
extern PyMethodDef decode_qualities_bytes_def;
extern PyMethodDef quality_needs_sequence_bytes_def;

// The `tp_new` of every class: instances come only from the module's own
// functions, so calling a class raises TypeError "cannot create
// '<module>.<qualname>' instances".
PyObject* refuse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace zelk::py
