// `estimate` and its result class `Estimate`.
//
// Arguments are converted first, then each source in turn is opened and its
// first bytes peeked with the interpreter lock held (the gzip test needs
// them), sampled and estimated with the lock released, and added to the
// running total with the lock held again. The first error ends the call; a
// grouped estimate whose sources were detected as two different platforms is
// refused, since mates of one archive come from one instrument.
#include "python/estimate.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pool/lifetime.h"
#include "core/estimate/estimate.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/source.h"

namespace zelk::py {

namespace {

// Instance layout of `Estimate`: the Python object header followed by a copy of the summed
// estimate. new_py_estimate writes it once, and afterwards it is only read, since the getset table
// has no setters.
struct EstimateObject {
    PyObject_HEAD
    SourceEstimate value;  // frozen from creation
};

// Reinterprets self as an EstimateObject. It is used only by the getters and repr registered on
// the Estimate type, so self always has this layout.
const SourceEstimate& value_of(PyObject* self) { return reinterpret_cast<EstimateObject*>(self)->value; }

// Uncompressed bytes per archive byte: raw_bytes 1000 and archive_bytes 250 give 4.0. An empty
// estimate, with archive_bytes 0, returns 0.0 instead of dividing by zero.
double ratio_of(const SourceEstimate& e) {
    if (e.archive_bytes == 0) return 0.0;
    return static_cast<double>(e.raw_bytes) / static_cast<double>(e.archive_bytes);
}

void estimate_dealloc(PyObject* self) {
    GilHeldScope held;
    free_instance(self);
}

// Shared body of every getter and of repr. It runs `make` on the frozen value inside boundary,
// whose failure value is nullptr. A null from `make`, such as a failed PyLong or PyUnicode
// creation, is passed straight back.
template <typename F>
PyObject* estimate_get(PyObject* self, F&& make) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* { return make(value_of(self)); });
}

// Defines a getter named fn that returns the 64-bit unsigned field through
// PyLong_FromUnsignedLongLong. Values at or above 2^63 therefore stay positive Python ints.
#define ZELK_ESTIMATE_U64(fn, field) \
    PyObject* fn(PyObject* self, void*) { \
        return estimate_get(self, [](const SourceEstimate& e) { return PyLong_FromUnsignedLongLong(e.field); }); \
    }

// The seven count and byte fields. The macro is undefined right after them so its name does not
// reach later code.
ZELK_ESTIMATE_U64(get_sample_reads, sample_reads)
ZELK_ESTIMATE_U64(get_sample_bases, sample_bases)
ZELK_ESTIMATE_U64(get_raw_bytes, raw_bytes)
ZELK_ESTIMATE_U64(get_names_bytes, names_bytes)
ZELK_ESTIMATE_U64(get_sequence_bytes, sequence_bytes)
ZELK_ESTIMATE_U64(get_quality_bytes, quality_bytes)
ZELK_ESTIMATE_U64(get_archive_bytes, archive_bytes)

#undef ZELK_ESTIMATE_U64

PyObject* get_exhausted(PyObject* self, void*) {
    return estimate_get(self, [](const SourceEstimate& e) { return PyBool_FromLong(e.exhausted ? 1 : 0); });
}

// Returns the name from platform_lower_name, the lower-case spelling the platform docstring lists;
// Info uses platform_display_name instead.
PyObject* get_platform(PyObject* self, void*) {
    return estimate_get(self,
                        [](const SourceEstimate& e) { return PyUnicode_FromString(platform_lower_name(e.platform)); });
}

PyObject* get_ratio(PyObject* self, void*) {
    return estimate_get(self, [](const SourceEstimate& e) { return PyFloat_FromDouble(ratio_of(e)); });
}

// Shows four of the fields. For example, sample_reads 1000, archive_bytes 250, raw_bytes 1000 and
// a fully sampled input give "Estimate(sample_reads=1000, archive_bytes=250, ratio=4.000,
// exhausted=true)".
PyObject* estimate_repr(PyObject* self) {
    return estimate_get(self, [](const SourceEstimate& e) -> PyObject* {
        char ratio[64];
        // %.3f rounds the ratio to three decimals. snprintf truncates rather than writing past the
        // 64-byte buffer.
        std::snprintf(ratio, sizeof ratio, "%.3f", ratio_of(e));
        std::string text = "Estimate(sample_reads=" + std::to_string(e.sample_reads) +
                           ", archive_bytes=" + std::to_string(e.archive_bytes) + ", ratio=" + ratio +
                           ", exhausted=" + (e.exhausted ? "true" : "false") + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

const char kExhaustedDoc[] =
    "`True` when the whole input fit in the sample, so the numbers are exact\n"
    "rather than an extrapolation base.";

const char kPlatformDoc[] =
    "Platform resolved from the sample: `\"illumina\"`, `\"nanopore\"`, `\"pacbio\"`,\n"
    "`\"mgi\"`, or `\"unknown\"`. For a grouped estimate this is the shared platform\n"
    "(the group is rejected up front if its inputs disagree).";

const char kRatioDoc[] = "Uncompressed FASTQ bytes \xC3\xB7 archive bytes. Scale-invariant; `0.0` if empty.";

// Every setter slot is nullptr, so all attributes are read-only; the all-null row ends the table.
PyGetSetDef g_getset[] = {
    {"sample_reads", get_sample_reads, nullptr, nullptr, nullptr},
    {"sample_bases", get_sample_bases, nullptr, nullptr, nullptr},
    {"raw_bytes", get_raw_bytes, nullptr, nullptr, nullptr},
    {"names_bytes", get_names_bytes, nullptr, nullptr, nullptr},
    {"sequence_bytes", get_sequence_bytes, nullptr, nullptr, nullptr},
    {"quality_bytes", get_quality_bytes, nullptr, nullptr, nullptr},
    {"archive_bytes", get_archive_bytes, nullptr, nullptr, nullptr},
    {"exhausted", get_exhausted, nullptr, const_cast<char*>(kExhaustedDoc), nullptr},
    {"platform", get_platform, nullptr, const_cast<char*>(kPlatformDoc), nullptr},
    {"ratio", get_ratio, nullptr, const_cast<char*>(kRatioDoc), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kEstimateClassDoc[] =
    "Projected compression of a FASTQ input, computed from a bounded leading\n"
    "sample; the result of `estimate`. The byte counts describe the sample;\n"
    "`ratio` holds for the whole file.";

// Instances are made by new_py_estimate through alloc_instance, not through the tp_new slot, which
// holds refuse_new.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kEstimateClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(estimate_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(estimate_repr)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec g_spec = {"zelk.Estimate", sizeof(EstimateObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// The factory that estimate_type hands to cached_type together with g_estimate_type.
PyObject* create_estimate_type() { return PyType_FromSpec(&g_spec); }

TypeCache g_estimate_type;

// Wraps a finished estimate in a new Python object. A failed type lookup or allocation returns
// raised() with the exception already pending. On success the value is copied into the instance,
// and the returned Ref owns the one new reference.
PyResult<Ref> new_py_estimate(const SourceEstimate& value) {
    PyObject* type = estimate_type();
    if (!type) return raised();
    PyObject* obj = alloc_instance(type);
    if (!obj) return raised();
    reinterpret_cast<EstimateObject*>(obj)->value = value;
    return Ref(obj);
}

// ---- estimate() ----------------------------------------------------------------

PyResult<uint8_t> to_u8(PyObject* obj, const char* arg) {
    // Narrows level to one byte. A failure in to_u64 is returned as it is, and any value above
    // 255, such as level=256, raises OverflowError.
    ZELK_TRY(v, to_u64(obj, arg));
    if (v > 0xFF) {
        raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
        // add_arg_note's result is the error value returned, so the OverflowError leaves with the
        // argument note attached.
        return add_arg_note(arg);
    }
    return static_cast<uint8_t>(v);
}

// The source items: the members of a list or tuple, or the one object.
PyResult<std::vector<Ref>> source_items(PyObject* source) {
    // A list or tuple is expanded into its members. Anything else, including a str or bytes, is
    // kept as the one source, so a plain path is never iterated.
    std::vector<Ref> items;
    if (!PyList_Check(source) && !PyTuple_Check(source)) {
        items.push_back(Ref::borrow(source));
        return items;
    }
    Ref it(PyObject_GetIter(source));
    if (!it) return raised();
    while (PyObject* item = PyIter_Next(it.get())) items.emplace_back(item);
    // PyIter_Next returns null both at the end and on an error, so the pending exception decides
    // which one happened.
    if (PyErr_Occurred()) return raised();
    // Only an empty list or tuple reaches this point; a single object always yields exactly one
    // item.
    if (items.empty()) return raise_message(PyExc_ValueError, "estimate() requires at least one source");
    return items;
}

// Opens one source item and peeks its first bytes (lock held).
PyResult<std::unique_ptr<FastqInput>> open_fastq_source(PyObject* item) {
    // The bytes are copied into a vector owned by the MemorySource. Sampling later, with the lock
    // released, therefore never reads the Python object's buffer.
    std::unique_ptr<InputStream> raw;
    if (PyBytes_Check(item)) {
        const char* data = PyBytes_AsString(item);
        if (!data) return raised();
        auto n = static_cast<size_t>(PyBytes_Size(item));
        raw = std::make_unique<MemorySource>(std::vector<uint8_t>(data, data + n));
    } else {
        auto path = to_path(item, "source");
        if (!path.ok()) {
            // The conversion error from to_path is cleared and replaced by one TypeError that
            // names every accepted kind of source.
            PyErr_Clear();
            return raise_message(PyExc_TypeError, "source must be bytes, a str path, or an os.PathLike");
        }
        auto fd = open_read_only(*path);
        // The open failure is raised as a path error built from the converted path.
        if (!fd.ok()) return raise_path_error(*path, fd.error());
        raw = std::make_unique<FileSource>(*fd);
    }
    auto input = open_fastq_input(std::move(raw));
    // The ArchiveError is mapped by to_py_err: kind Io becomes OSError, and any other kind becomes
    // ZelkError.
    if (!input.ok()) return to_py_err(input.error());
    return std::move(*input);
}

// Implements zelk.estimate. Every argument is converted and the binning name is resolved before
// any source is opened. Each failure returns nullptr with its exception pending.
PyObject* estimate(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", "level", "quality_binning", "sample_reads", "threads", nullptr};
        PyObject* source = nullptr;
        PyObject* level_obj = nullptr;
        PyObject* binning_obj = nullptr;
        PyObject* sample_obj = nullptr;
        PyObject* threads_obj = nullptr;
        // "O|$OOOO" makes source the only positional argument; level, quality_binning,
        // sample_reads and threads can be passed only by keyword.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:estimate", const_cast<char**>(kw), &source,
                                         &level_obj, &binning_obj, &sample_obj, &threads_obj)) {
            return nullptr;
        }
        // Defaults for absent keywords; a given level must fit in one byte, as checked by to_u8.
        uint8_t level = 5;
        std::string binning_name = "lossless";
        uint64_t sample_reads = SAMPLE_READS_DEFAULT;
        if (level_obj) {
            auto v = to_u8(level_obj, "level");
            if (!v.ok()) return nullptr;
            level = *v;
        }
        if (binning_obj) {
            auto v = to_text(binning_obj, "quality_binning");
            if (!v.ok()) return nullptr;
            binning_name = std::move(*v);
        }
        if (sample_obj) {
            auto v = to_u64(sample_obj, "sample_reads");
            if (!v.ok()) return nullptr;
            sample_reads = *v;
        }
        if (threads_obj) {
            // Accepted for symmetry with the decoders; the estimate always
            // runs on the process-wide pool.
            auto v = to_u64(threads_obj, "threads");
            // The converted count is discarded; only a failed conversion has an effect.
            if (!v.ok()) return nullptr;
        }

        // Binning names are matched case-insensitively, so "BIN8" and "bin8" choose the same
        // scheme. The error message quotes the lowered name, not the caller's spelling.
        const std::string lowered = ascii_lower(binning_name);
        auto binning = estimate_binning_from_name(lowered);
        if (!binning) {
            auto quoted = quote_text(lowered);
            if (!quoted.ok()) return nullptr;
            raise_message(PyExc_ValueError,
                          "unknown quality_binning " + *quoted + "; expected lossless, bin8, bin4, bin2, ont, or hifi");
            return nullptr;
        }

        auto items = source_items(source);
        if (!items.ok()) return nullptr;
        // cap is each source's share of sample_reads, computed by per_source_cap from the number
        // of sources. k is the context order that estimate_context_order derives from level.
        const uint64_t cap = per_source_cap(sample_reads, items->size());
        const unsigned k = estimate_context_order(level);

        // total collects every source's estimate. first is true only while merging the first
        // source and is cleared after each successful merge.
        SourceEstimate total;
        bool first = true;
        for (const Ref& item : *items) {
            auto input = open_fastq_source(item.get());
            if (!input.ok()) return nullptr;
            // Filled inside the lambda that runs without the lock and read after the lock is back.
            // Every branch below emplaces it, so the dereference at the check never meets an empty
            // optional.
            std::optional<ArchiveResult<SourceEstimate>> result;
            // Sampling and estimating touch no Python objects, which is what lets them run with
            // the lock released.
            without_gil([&] {
                auto sample = read_fastq_sample(**input, cap);
                if (sample.ok()) {
                    // Its loops run in an arena of the module's, like every call's.
                    const auto ran = with_thread_arena([&] { result.emplace(estimate_source(*sample, k, *binning)); });
                    // A refused arena run is turned into the pool's exiting error, so the caller
                    // still gets an archive error rather than no result.
                    if (!ran.ok()) result.emplace(make_err(pool_exiting_error()));
                } else {
                    result.emplace(make_err(std::move(sample).error()));
                }
                // Runs on both outcomes, so each source's file is closed before the next source is
                // opened.
                input->reset();  // closes the file and frees the buffers
            });
            // An error from any source ends the call, and the sources after it are never opened.
            if (!result->ok()) {
                to_py_err(result->error());
                return nullptr;
            }
            // A conflict means two sources were detected as different platforms. If ZelkError
            // itself cannot be created, the error from that creation is the one left pending.
            if (auto conflict = combine_estimates(total, **result, first)) {
                PyObject* type = zelk_error_type();
                if (type) raise_message(type, platform_conflict_message(*conflict));
                return nullptr;
            }
            first = false;
        }
        auto obj = new_py_estimate(total);
        if (!obj.ok()) return nullptr;
        // release hands the single reference to the interpreter.
        return obj->release();
    });
}

const char kEstimateDoc[] =
    "estimate(source, *, level=5, quality_binning=\"lossless\", sample_reads=1048576, threads=0)\n"
    "--\n"
    "\n"
    "Estimate the archive size and compression ratio for a FASTQ `source` (a path or\n"
    "`bytes`; gzip and BGZF are decoded transparently) without writing anything. The\n"
    "estimate is computed from the leading `sample_reads` records at the given effort\n"
    "`level` and `quality_binning`. Reordering is not modelled, so for data that would\n"
    "be reordered the result is a conservative lower bound.\n"
    "\n"
    "`source` may also be a list or tuple of sources (paired mates, index reads or\n"
    "sharded lanes) that all compress into one archive: each is sampled with a share\n"
    "of the `sample_reads` cap and the per-stream sizes are summed. Interleaving is\n"
    "not modelled either, so this too is a conservative lower bound. Of the three\n"
    "streams only the names are really coded; the sequence and quality sizes come\n"
    "from context-model entropies.";

}  // namespace

// The type is created on first use and kept in g_estimate_type. The text is what cached_type
// reports when creation fails.
PyObject* estimate_type() {
    return cached_type(g_estimate_type, create_estimate_type, "failed to create type object for `Estimate`");
}

// estimate takes args and kwargs, so it is cast through void(*)() to PyCFunction. The METH_VARARGS
// | METH_KEYWORDS flags make the interpreter call it with three arguments.
PyMethodDef estimate_def = {"estimate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(estimate)),
                            METH_VARARGS | METH_KEYWORDS, kEstimateDoc};

}  // namespace zelk::py
