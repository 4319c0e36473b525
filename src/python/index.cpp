// `Index` hands out the primitives of column projection: the byte range and
// the stored CRC-32C of one coded stream of one row group, and the check of
// fetched coded bytes against that CRC. Everything runs with the interpreter
// lock held; the object owns a copy of the row groups and nothing else, so it
// outlives the archive, file or tail it was built from.
#include "python/index.h"

#include <memory>
#include <string>

#include "core/container/crc.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"

namespace zelk::py {

namespace {

// Data behind one Index: the footer row groups plus a flag. Every accessor takes a SharedUse of
// the flag before reading the index and returns nullptr when that use is refused.
struct IndexState {
    Index index;
    BorrowFlag flag;
};

// The state sits behind a pointer so that new_py_index can build it before the object exists and
// index_dealloc can delete it.
struct IndexObject {
    PyObject_HEAD
    IndexState* state;  // owned; never null once the object is built
};

// Holds two values copied from a RowGroup and no link back to the Index, so a GroupLoc stays
// usable after its Index is gone.
struct GroupLocObject {
    PyObject_HEAD
    uint64_t block_offset;
    uint32_t read_count;
};

// Dereferences the state pointer without a check; it is valid only for instances built by
// new_py_index.
IndexState& state_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->state; }

// ---- GroupLoc ---------------------------------------------------------------

void group_loc_dealloc(PyObject* self) {
    GilHeldScope held;
    free_instance(self);
}

PyObject* get_block_offset(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] {
        return PyLong_FromUnsignedLongLong(reinterpret_cast<GroupLocObject*>(self)->block_offset);
    });
}

PyObject* get_read_count(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] {
        // read_count is a uint32_t, which PyLong_FromUnsignedLong holds on every platform.
        return PyLong_FromUnsignedLong(reinterpret_cast<GroupLocObject*>(self)->read_count);
    });
}

PyGetSetDef g_group_loc_getset[] = {
    {"block_offset", get_block_offset, nullptr, nullptr, nullptr},
    {"read_count", get_read_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kGroupLocDoc[] = "On-disk location of one row group.";

PyType_Slot g_group_loc_slots[] = {
    {Py_tp_doc, const_cast<char*>(kGroupLocDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(group_loc_dealloc)},
    {Py_tp_getset, g_group_loc_getset},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec g_group_loc_spec = {"zelk.GroupLoc", sizeof(GroupLocObject), 0, Py_TPFLAGS_DEFAULT,
                                g_group_loc_slots};

PyObject* create_group_loc_type() { return PyType_FromSpec(&g_group_loc_spec); }

TypeCache g_group_loc_type;

// Copies block_offset and read_count out of the row group. A failed type lookup or allocation
// returns raised() with the exception pending.
PyResult<Ref> new_group_loc(const RowGroup& g) {
    PyObject* type = group_loc_type();
    if (!type) return raised();
    PyObject* obj = alloc_instance(type);
    if (!obj) return raised();
    auto* loc = reinterpret_cast<GroupLocObject*>(obj);
    loc->block_offset = g.block_offset;
    loc->read_count = g.read_count;
    return Ref(obj);
}

// ---- Index ------------------------------------------------------------------

void index_dealloc(PyObject* self) {
    GilHeldScope held;
    // The state is deleted before the instance memory is freed, because the pointer to it lives in
    // that memory.
    delete reinterpret_cast<IndexObject*>(self)->state;
    free_instance(self);
}

PyObject* get_total_reads(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        return PyLong_FromUnsignedLongLong(state_of(self).index.total_reads);
    });
}

PyObject* get_whole_file_crc(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        return PyLong_FromUnsignedLong(state_of(self).index.whole_file_crc);
    });
}

PyObject* get_num_groups(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        return PyLong_FromSize_t(state_of(self).index.groups.size());
    });
}

// Builds a fresh list on each call, with one GroupLoc per row group in index order. The entries
// are copies, so changing the list never touches the index.
PyObject* index_groups(PyObject* self, PyObject*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        const auto& groups = state_of(self).index.groups;
        Ref list(PyList_New(static_cast<Py_ssize_t>(groups.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < groups.size(); ++i) {
            auto loc = new_group_loc(groups[i]);
            if (!loc.ok()) return nullptr;  // the list releases what it holds
            // PyList_SetItem steals the reference, so release passes ownership to the list without
            // an extra decref.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), loc->release());
        }
        return list.release();
    });
}

// Converts `group` and `stream` (each failure noted with its name) and parses
// the stream name (its ValueError carries no note).
bool group_and_kind(PyObject* group_obj, PyObject* stream_obj, uint64_t& group, StreamKind& kind) {
    // Checks run in order: group, then stream text, then stream name. With several bad arguments
    // the first one decides the error, and the outputs are written only when all three checks
    // pass.
    auto g = to_u64(group_obj, "group");
    if (!g.ok()) return false;
    auto text = to_text(stream_obj, "stream");
    if (!text.ok()) return false;
    auto k = parse_stream_name(*text);
    if (!k.ok()) return false;
    group = *g;
    kind = *k;
    return true;
}

// The stored location for stream_range / stream_crc: a group past the end is
// refused with the bare text, not the Malformed form of the archive errors.
const StreamLoc* locate(IndexState& st, PyObject* args, PyObject* kwargs, const char* fname) {
    static const char* kw[] = {"group", "stream", nullptr};
    PyObject *group_obj = nullptr, *stream_obj = nullptr;
    // The text after ':' in the format is the name that argument-parsing errors report, so they
    // name stream_range or stream_crc rather than a shared helper.
    std::string format = std::string("OO:") + fname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &group_obj,
                                     &stream_obj)) {
        return nullptr;
    }
    uint64_t group = 0;
    StreamKind kind = StreamKind::Names;
    if (!group_and_kind(group_obj, stream_obj, group, kind)) return nullptr;
    // With three row groups, indices 0 to 2 are accepted and 3 raises ZelkError("row-group index
    // out of range"). If the ZelkError type cannot be created, that creation error stays pending
    // instead.
    if (group >= st.index.groups.size()) {
        PyObject* type = zelk_error_type();
        if (type) raise_message(type, "row-group index out of range");
        return nullptr;
    }
    // Each row group keeps one StreamLoc per StreamKind, indexed by the enum's value. The pointer
    // points into the index, and both callers use it under their SharedUse.
    return &st.index.groups[group].streams[static_cast<size_t>(kind)];
}

// Returns the half-open range as two ints. A stream at offset 4096 with length 1000 gives (4096,
// 5096), which is fetched with "Range: bytes=4096-5095".
PyObject* index_stream_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        const StreamLoc* loc = locate(state_of(self), args, kwargs, "stream_range");
        if (!loc) return nullptr;
        // Cannot overflow: every stored stream ends before the footer.
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(loc->offset),
                             static_cast<unsigned long long>(loc->offset + loc->length));
    });
}

PyObject* index_stream_crc(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        const StreamLoc* loc = locate(state_of(self), args, kwargs, "stream_crc");
        if (!loc) return nullptr;
        // Returns the stored CRC as an int; nothing is fetched or checked here.
        return PyLong_FromUnsignedLong(loc->crc);
    });
}

// Unlike locate, this converts all three arguments before parsing the stream name, and it leaves
// the group bound to check_stream_crc. An out-of-range group therefore raises an archive error,
// not the bare text that locate raises.
PyObject* index_verify_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        IndexState& st = state_of(self);
        SharedUse use(st.flag);
        if (!use.ok()) return nullptr;
        static const char* kw[] = {"group", "stream", "coded", nullptr};
        PyObject *group_obj = nullptr, *stream_obj = nullptr, *coded_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:verify_stream", const_cast<char**>(kw), &group_obj,
                                         &stream_obj, &coded_obj)) {
            return nullptr;
        }
        auto g = to_u64(group_obj, "group");
        if (!g.ok()) return nullptr;
        auto text = to_text(stream_obj, "stream");
        if (!text.ok()) return nullptr;
        auto coded = to_bytes_view(coded_obj, "coded");
        // The view over coded is read only within this call, while the lock is held.
        if (!coded.ok()) return nullptr;
        auto kind = parse_stream_name(*text);
        if (!kind.ok()) return nullptr;
        // The range and CRC errors here are archive errors, raised in their
        // rendered form ("malformed zelk block: ...", "corrupted zelk data: ...").
        auto checked = check_stream_crc(st.index.groups, *g, *kind, coded->data, coded->size);
        if (!checked.ok()) {
            to_py_err(checked.error());
            return nullptr;
        }
        // Returns None on success; any range or CRC failure has already raised.
        Py_RETURN_NONE;
    });
}

// Gives text such as "Index(total_reads=5000, num_groups=3)".
PyObject* index_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        const Index& idx = state_of(self).index;
        std::string text = "Index(total_reads=" + std::to_string(idx.total_reads) +
                           ", num_groups=" + std::to_string(idx.groups.size()) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// The text before "--" becomes the method's text signature, and the docstring after it is empty.
const char kGroupsDoc[] = "groups($self)\n--\n\n";

const char kStreamRangeDoc[] =
    "stream_range($self, group, stream)\n"
    "--\n"
    "\n"
    "The `[start, end)` byte range of `stream` in row group `group`: fetch it with\n"
    "one `Range: bytes=start-(end-1)` request, check it with `verify_stream`, then\n"
    "decode it with the matching `decode_*_bytes` function.";

const char kStreamCrcDoc[] =
    "stream_crc($self, group, stream)\n"
    "--\n"
    "\n"
    "The footer's CRC-32C for `stream` in `group` (a fetched column checks\n"
    "against this \xE2\x80\x94 the block content digests cover the *decoded* streams and so\n"
    "cannot verify a projected fetch of *coded* bytes).";

const char kVerifyStreamDoc[] =
    "verify_stream($self, group, stream, coded)\n"
    "--\n"
    "\n"
    "Verify a fetched coded stream against the index's CRC-32C, raising\n"
    "`zelk.ZelkError` if it was corrupted in transit or storage.";

// The methods that take arguments also take kwargs, so they are cast through void(*)() to
// PyCFunction; groups takes none under METH_NOARGS.
PyMethodDef g_index_methods[] = {
    {"groups", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_groups)), METH_NOARGS, kGroupsDoc},
    {"stream_range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_stream_range)),
     METH_VARARGS | METH_KEYWORDS, kStreamRangeDoc},
    {"stream_crc", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_stream_crc)),
     METH_VARARGS | METH_KEYWORDS, kStreamCrcDoc},
    {"verify_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_verify_stream)),
     METH_VARARGS | METH_KEYWORDS, kVerifyStreamDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes; each group's location is reached through groups().
PyGetSetDef g_index_getset[] = {
    {"total_reads", get_total_reads, nullptr, nullptr, nullptr},
    {"whole_file_crc", get_whole_file_crc, nullptr, nullptr, nullptr},
    {"num_groups", get_num_groups, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kIndexDoc[] =
    "A parsed footer row-group index (plain layout only). It hands out each\n"
    "coded stream's byte range and CRC-32C: the primitives a remote client uses\n"
    "to fetch and verify one column with `Range` requests.";

// Index objects are built by new_py_index through alloc_instance; the tp_new slot holds
// refuse_new, and the spec below has no Py_TPFLAGS_BASETYPE flag.
PyType_Slot g_index_slots[] = {
    {Py_tp_doc, const_cast<char*>(kIndexDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, g_index_methods},
    {Py_tp_getset, g_index_getset},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr)},
    {0, nullptr},
};

PyType_Spec g_index_spec = {"zelk.Index", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT, g_index_slots};

PyObject* create_index_type() { return PyType_FromSpec(&g_index_spec); }

TypeCache g_index_type;

}  // namespace

// The type is created on first use and kept in g_index_type; the text is what cached_type reports
// when creation fails.
PyObject* index_type() { return cached_type(g_index_type, create_index_type, "failed to create type object for `Index`"); }

PyObject* group_loc_type() {
    return cached_type(g_group_loc_type, create_group_loc_type, "failed to create type object for `GroupLoc`");
}

// The state is built first and held by a unique_ptr, so a failed type lookup or allocation frees
// the moved-in row groups. Ownership passes to the object only once the object exists.
PyResult<Ref> new_py_index(Index&& index) {
    auto state = std::make_unique<IndexState>();
    state->index = std::move(index);
    PyObject* type = index_type();
    if (!type) return raised();
    PyObject* obj = alloc_instance(type);
    if (!obj) return raised();
    reinterpret_cast<IndexObject*>(obj)->state = state.release();
    return Ref(obj);
}

}  // namespace zelk::py
