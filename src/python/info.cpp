// The `Info` class and the `inspect` function: an archive's metadata from its
// header and footer index (or, without a readable footer, from a walk over
// the block frames), gathered with the interpreter lock released and fixed
// when the object is created.
#include <memory>
#include <optional>
#include <string>

#include "core/access/inspect.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/source.h"

namespace zelk::py {

namespace {

// Metadata fixed at creation plus a flag that every getter takes a SharedUse of. The object owns
// this state through InfoObject::state.
struct InfoState {
    ArchiveInfo info;
    BorrowFlag flag;
};

struct InfoObject {
    PyObject_HEAD
    InfoState* state;  // owned; never null once the object is built
};

// Dereferences the state pointer without a check; it is valid only for instances built by
// new_py_info.
InfoState& state_of(PyObject* self) { return *reinterpret_cast<InfoObject*>(self)->state; }

void info_dealloc(PyObject* self) {
    GilHeldScope held;
    // Deletes the state before freeing the instance that holds the pointer to it.
    delete reinterpret_cast<InfoObject*>(self)->state;
    free_instance(self);
}

// One getter: a shared use of the flag around building the value.
template <typename F>
PyObject* info_get(PyObject* self, F&& make) {
    // Every getter and repr go through here, so each read of info happens under a SharedUse. A
    // refused use returns nullptr before make runs.
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedUse use(state_of(self).flag);
        if (!use.ok()) return nullptr;
        return make(state_of(self).info);
    });
}

// Getters of plain fields: an int, or a bool.
template <auto Field>
PyObject* get_number(PyObject* self, void*) {
    // The member pointer picks the field, and the cast to uint64_t lets integer fields of narrower
    // types share PyLong_FromUnsignedLongLong.
    return info_get(self,
                    [](const ArchiveInfo& i) { return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(i.*Field)); });
}

// The same pattern for bool members, returned as True or False.
template <bool ArchiveInfo::*Field>
PyObject* get_flag(PyObject* self, void*) {
    return info_get(self, [](const ArchiveInfo& i) { return PyBool_FromLong(i.*Field ? 1 : 0); });
}

// Uses platform_display_name rather than the platform_lower_name that Estimate uses.
PyObject* get_platform(PyObject* self, void*) {
    return info_get(self,
                    [](const ArchiveInfo& i) { return PyUnicode_FromString(platform_display_name(i.platform)); });
}

PyObject* get_whole_file_crc(PyObject* self, void*) {
    return info_get(self, [](const ArchiveInfo& i) -> PyObject* {
        // An archive with no whole-file CRC gives None rather than 0, so a missing value is not
        // mistaken for a real CRC.
        if (!i.whole_file_crc) Py_RETURN_NONE;
        return PyLong_FromUnsignedLong(*i.whole_file_crc);
    });
}

PyObject* get_member_labels(PyObject* self, void*) {
    return info_get(self, [](const ArchiveInfo& i) -> PyObject* {
        // Builds a new list on every call, with one str per label in slot order; an archive with
        // no labels gives [].
        Ref list(PyList_New(static_cast<Py_ssize_t>(i.member_labels.size())));
        if (!list) return nullptr;
        for (size_t k = 0; k < i.member_labels.size(); ++k) {
            const std::string& label = i.member_labels[k];
            // Decoding with "replace" turns invalid UTF-8 in a label into U+FFFD instead of
            // failing the getter.
            PyObject* s = PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), "replace");
            if (!s) return nullptr;
            // PyList_SetItem steals s, so the list alone owns it from here.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), s);
        }
        return list.release();
    });
}

// format_version keeps the minor number in its low byte and the major number above it, so 258
// (0x0102) prints as format=1.2. quote_text can fail, and when it does the repr returns nullptr.
PyObject* info_repr(PyObject* self) {
    return info_get(self, [](const ArchiveInfo& i) -> PyObject* {
        auto platform = quote_text(platform_display_name(i.platform));
        if (!platform.ok()) return nullptr;
        std::string text = "Info(reads=" + std::to_string(i.reads) + ", blocks=" + std::to_string(i.blocks) +
                           ", format=" + std::to_string(i.format_version >> 8) + "." +
                           std::to_string(i.format_version & 0xFF) + ", platform=" + *platform + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

const char kMemberLabelsDoc[] =
    "Original per-slot labels for the interleaved members (`[\"R1\", \"R2\"]`,\n"
    "`[\"2\", \"4\"]`, \xE2\x80\xA6), or empty when the archive recorded none. The archive tool\n"
    "restores these labels when it splits the members back into files; without\n"
    "this attribute a Python caller could not tell which slot each member came from.";

const char kRequiredFeaturesDoc[] =
    "The header's `required_features` word \xE2\x80\x94 capability bits a reader must\n"
    "understand to decode the archive at all.";

const char kEncryptedDoc[] = "Whether the archive is encrypted. Readable without a passphrase.";

const char kEncryptedBytesDoc[] =
    "Total on-disk ciphertext bytes across all blocks. `0` and meaningless for\n"
    "an unencrypted archive; `names_bytes`/`sequence_bytes`/`quality_bytes`\n"
    "stay `0` for an encrypted one (whole-block encryption means the\n"
    "per-stream split can't be known without decrypting every block).";

// Every attribute is read-only; entries without a docstring pass nullptr.
PyGetSetDef g_getset[] = {
    {"reads", get_number<&ArchiveInfo::reads>, nullptr, nullptr, nullptr},
    {"blocks", get_number<&ArchiveInfo::blocks>, nullptr, nullptr, nullptr},
    {"group_size", get_number<&ArchiveInfo::group_size>, nullptr, nullptr, nullptr},
    {"reordered", get_flag<&ArchiveInfo::reordered>, nullptr, nullptr, nullptr},
    {"keep_order", get_flag<&ArchiveInfo::keep_order>, nullptr, nullptr, nullptr},
    {"regenerated_names", get_flag<&ArchiveInfo::regenerated_names>, nullptr, nullptr, nullptr},
    {"plus_normalized", get_flag<&ArchiveInfo::plus_normalized>, nullptr, nullptr, nullptr},
    {"format_version", get_number<&ArchiveInfo::format_version>, nullptr, nullptr, nullptr},
    {"seq_order", get_number<&ArchiveInfo::seq_order>, nullptr, nullptr, nullptr},
    {"quality_binning", get_number<&ArchiveInfo::quality_binning>, nullptr, nullptr, nullptr},
    {"names_bytes", get_number<&ArchiveInfo::names_bytes>, nullptr, nullptr, nullptr},
    {"sequence_bytes", get_number<&ArchiveInfo::sequence_bytes>, nullptr, nullptr, nullptr},
    {"quality_bytes", get_number<&ArchiveInfo::quality_bytes>, nullptr, nullptr, nullptr},
    {"platform", get_platform, nullptr, nullptr, nullptr},
    {"whole_file_crc", get_whole_file_crc, nullptr, nullptr, nullptr},
    {"member_labels", get_member_labels, nullptr, const_cast<char*>(kMemberLabelsDoc), nullptr},
    {"required_features", get_number<&ArchiveInfo::required_features>, nullptr,
     const_cast<char*>(kRequiredFeaturesDoc), nullptr},
    {"encrypted", get_flag<&ArchiveInfo::encrypted>, nullptr, const_cast<char*>(kEncryptedDoc), nullptr},
    {"encrypted_bytes", get_number<&ArchiveInfo::encrypted_bytes>, nullptr,
     const_cast<char*>(kEncryptedBytesDoc), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kInfoDoc[] = "Metadata about an archive, from its header and footer index (no payload decode).";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kInfoDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(info_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(info_repr)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec g_spec = {"zelk.Info", sizeof(InfoObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* create_info_type() { return PyType_FromSpec(&g_spec); }

TypeCache g_info_type;

// The state owns the moved-in info before the type is looked up, so a failed lookup or allocation
// frees it. Ownership passes to the object only after allocation succeeds.
PyResult<Ref> new_py_info(ArchiveInfo&& info) {
    auto state = std::make_unique<InfoState>();
    state->info = std::move(info);
    PyObject* type = info_type();
    if (!type) return raised();
    PyObject* obj = alloc_instance(type);
    if (!obj) return raised();
    reinterpret_cast<InfoObject*>(obj)->state = state.release();
    return Ref(obj);
}

// Implements zelk.inspect. open_source runs with the lock held and has already raised when it
// fails. The archive is then read without the lock.
PyObject* inspect(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", nullptr};
        PyObject* source = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:inspect", const_cast<char**>(kw), &source)) {
            return nullptr;
        }
        auto src = open_source(source);
        if (!src.ok()) return nullptr;
        std::optional<ArchiveResult<ArchiveInfo>> result;
        without_gil([&] { result.emplace(inspect_archive(std::move(*src))); });  // closes the source
        if (!result->ok()) {
            // to_py_err maps kind Io to OSError and any other kind to ZelkError.
            to_py_err(result->error());
            return nullptr;
        }
        // The metadata is moved into the new Info; if that creation fails, the metadata is freed
        // and the exception stays pending.
        auto obj = new_py_info(std::move(*result).value());
        if (!obj.ok()) return nullptr;
        return obj->release();
    });
}

const char kInspectDoc[] =
    "inspect(source)\n"
    "--\n"
    "\n"
    "Read an archive's metadata (header + footer index; no payload decode).";

}  // namespace

// The type is created on first use and kept in g_info_type; the text is what cached_type reports
// when creation fails.
PyObject* info_type() { return cached_type(g_info_type, create_info_type, "failed to create type object for `Info`"); }

// inspect takes keyword arguments, so it is cast through void(*)() to PyCFunction and called with
// its three-argument shape.
PyMethodDef inspect_def = {"inspect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inspect)),
                           METH_VARARGS | METH_KEYWORDS, kInspectDoc};

}  // namespace zelk::py
