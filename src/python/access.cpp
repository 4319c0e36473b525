// Random access and column projection.
//
// The random-access functions (`open_index`, `read_block`, `read_names`,
// `read_sequences`, `read_qualities`) take a local archive, convert their
// arguments with the interpreter lock held and release it for all archive
// reading and decoding. The column-projection functions do no I/O: they work
// on bytes a remote client fetched itself (an archive tail, one coded stream)
// and keep the lock throughout, so their `bytes` arguments are read in place.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/access/random_access.h"
#include "core/container/footer.h"
#include "core/pool/lifetime.h"
#include "fqzcomp/quality.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/index.h"
#include "python/module.h"
#include "python/record.h"
#include "python/source.h"
#include "seq/sequence.h"
#include "tokenizer/names.h"

namespace zelk::py {

namespace {

// Returns nullptr after handing the archive error to to_py_err, so an entry can end with `return
// raise_archive(...)` as its failure value.
PyObject* raise_archive(const ArchiveError& e) {
    to_py_err(e);
    return nullptr;
}

// A Python list of new `bytes`, one per string, each string released once copied.
PyObject* strings_to_list(std::vector<std::string>&& parts) {
    // The list starts with empty slots that are filled in order. If a `bytes` allocation fails
    // part way, the Ref drops the partly filled list; CPython's list deallocation skips the empty
    // slots.
    Ref list(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each string is moved into a local, so its memory is freed at the end of its iteration.
        // Peak memory is then the list plus the strings not yet converted, not two full copies.
        std::string part = std::move(parts[i]);
        PyObject* b = PyBytes_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size()));
        if (!b) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);  // steals b
    }
    return list.release();
}

// A failed conversion has already set the Python exception, so nullptr is all that is left to
// return.
PyObject* vectors_to_list(std::vector<std::vector<uint8_t>>&& parts) {
    auto list = to_py_bytes_list(std::move(parts));
    if (!list.ok()) return nullptr;
    return list->release();
}

// A view over the argument's buffer, with no copy. It stays valid only while the lock is held and
// the argument is alive, which holds in the projection functions that use it.
std::span<const uint8_t> span_of(const BytesView& v) { return {v.data, v.size}; }

// ---- random access ------------------------------------------------------------

PyObject* open_index(PyObject*, PyObject* args, PyObject* kwargs) {
    // Every entry goes through boundary with nullptr as the failure value, so a stray C++
    // exception becomes a Python exception instead of ending the process.
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", nullptr};
        PyObject* source = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:open_index", const_cast<char**>(kw), &source)) {
            return nullptr;
        }
        auto src = open_source(source);
        if (!src.ok()) return nullptr;
        // The result is filled inside the unlocked region and read only after the lock is back, so
        // it lives outside the lambda.
        std::optional<ArchiveResult<Index>> result;
        without_gil([&] {
            ArchiveSource archive = std::move(*src);
            result.emplace(read_index(archive));
        });  // the source (and its file) is released before the lock returns
        if (!result->ok()) return raise_archive(result->error());
        auto obj = new_py_index(std::move(*result).value());
        if (!obj.ok()) return nullptr;
        return obj->release();
    });
}

// The items of `groups` are converted once the archive's row-group count is
// known, each checked as it is converted; errors in them still come before
// the errors of the source and of the archive, as the conversion order of
// the arguments says.
PyObject* read_stream_column(PyObject* args, PyObject* kwargs, StreamKind kind, const char* format) {
    // `groups` is optional in every format passed here ("O|O"), so groups_obj stays null when the
    // caller omits it.
    static const char* kw[] = {"source", "groups", nullptr};
    PyObject *source = nullptr, *groups_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &source, &groups_obj)) {
        return nullptr;
    }
    // `groups` is examined before the source is opened; only the item conversion waits for the
    // group count.
    auto groups = GroupsArg::begin(groups_obj, "groups");
    if (!groups.ok()) return nullptr;
    auto src = open_source(source);
    if (!src.ok()) {
        // If an item of `groups` has already failed, the source's exception is dropped and the
        // groups error is reported, as the order above requires. Otherwise the fetched exception
        // is restored unchanged.
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        if (groups->item_error()) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        } else {
            PyErr_Restore(type, value, tb);
        }
        return nullptr;
    }
    // Stays empty when `groups` asks for every group; only in that case is the index not read
    // first.
    std::optional<std::vector<uint64_t>> numbers;
    if (!groups->all()) {
        std::optional<ArchiveResult<Index>> index;
        without_gil([&] {
            // The index is read only to learn how many row groups the archive has, so that each
            // requested group number can be checked against it.
            index.emplace(read_index(*src));
            if (index->ok()) {
                // read_column reads the header again from the start.
                auto rewound = src->seek_absolute(0);
                // A failed rewind replaces the index result with its own error, so the single
                // check below covers both the read and the seek.
                if (!rewound.ok()) index.emplace(make_err(std::move(rewound).error()));
            }
        });
        if (!index->ok()) {
            // A groups item error takes precedence over the archive's error, keeping the
            // argument-order rule.
            if (groups->item_error()) return nullptr;
            return raise_archive(index->error());
        }
        // Converts and checks the items against the real count. For example, with 4 groups, a
        // request for group 4 or higher fails here.
        auto taken = groups->take(index->value().groups.size());
        if (!taken.ok()) return nullptr;
        numbers = std::move(*taken);
    }
    std::optional<ArchiveResult<std::vector<std::string>>> result;
    // The source is moved into read_column inside the unlocked region, so it is released before
    // the lock returns.
    without_gil([&] { result.emplace(read_column(std::move(*src), kind, numbers)); });
    if (!result->ok()) return raise_archive(result->error());
    return strings_to_list(std::move(*result).value());
}

PyObject* read_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] { return read_stream_column(args, kwargs, StreamKind::Names, "O|O:read_names"); });
}

PyObject* read_sequences(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        return read_stream_column(args, kwargs, StreamKind::Sequence, "O|O:read_sequences");
    });
}

PyObject* read_qualities(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        return read_stream_column(args, kwargs, StreamKind::Quality, "O|O:read_qualities");
    });
}

PyObject* read_block_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", "group", nullptr};
        PyObject *source = nullptr, *group_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_block", const_cast<char**>(kw), &source,
                                         &group_obj)) {
            return nullptr;
        }
        // The group number is converted before the source is opened. A bad `group` therefore
        // raises without any file being opened.
        auto group = to_u64(group_obj, "group");
        if (!group.ok()) return nullptr;
        auto src = open_source(source);
        if (!src.ok()) return nullptr;
        std::optional<ArchiveResult<std::vector<FastqRecord>>> result;
        // The records are decoded with the lock released; Python objects are built only after it
        // is retaken.
        without_gil([&] { result.emplace(read_block(std::move(*src), *group)); });
        if (!result->ok()) return raise_archive(result->error());
        std::vector<FastqRecord> records = std::move(*result).value();
        // Each record is moved into its Python object in turn, so the C++ vector gives up its
        // contents as the list fills.
        Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < records.size(); ++i) {
            auto rec = new_py_record(std::move(records[i]));
            if (!rec.ok()) return nullptr;  // the list and the remaining records are released
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), rec->release());
        }
        return list.release();
    });
}

// ---- column projection ---------------------------------------------------------

// The archive's last 12 bytes are the trailer "u64 footer_offset | ZELF". A
// tail that reaches the footer holds the whole body; one that falls short
// says exactly how many trailing bytes would, so a client needs at most one
// more fetch.
PyObject* parse_index_suffix(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"suffix", "file_len", nullptr};
        PyObject *suffix_obj = nullptr, *len_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:parse_index_suffix", const_cast<char**>(kw),
                                         &suffix_obj, &len_obj)) {
            return nullptr;
        }
        auto suffix = to_bytes_view(suffix_obj, "suffix");
        if (!suffix.ok()) return nullptr;
        auto file_len = to_u64(len_obj, "file_len");
        if (!file_len.ok()) return nullptr;
        const uint8_t* s = suffix->data;
        const uint64_t n = suffix->size;
        const uint64_t L = *file_len;

        // A suffix cannot be longer than the file it was taken from.
        if (L < n) return raise_archive(ArchiveError::malformed("suffix longer than the archive"));
        // Too short to hold the trailer: the answer is (None, 12), asking the client for exactly
        // the trailer's length.
        if (n < TRAILER_LEN) return Py_BuildValue("(OK)", Py_None, static_cast<unsigned long long>(TRAILER_LEN));
        if (s[n - 4] != TRAILER_MAGIC[0] || s[n - 3] != TRAILER_MAGIC[1] || s[n - 2] != TRAILER_MAGIC[2] ||
            s[n - 1] != TRAILER_MAGIC[3]) {
            return raise_archive(ArchiveError::malformed("missing footer trailer magic"));
        }
        uint64_t d = 0;
        // Little-endian u64 from suffix[n-12..n-5]. For example, bytes 10 00 00 00 00 00 00 00
        // give d = 16.
        for (int i = 7; i >= 0; --i) d = (d << 8) | s[n - 12 + static_cast<uint64_t>(i)];
        // d + 20 > L - 12, without wrap-around: L >= n >= 12 here.
        const uint64_t room = L - TRAILER_LEN;
        if (d < 25 || room < MIN_FOOTER_BODY_LEN || d > room - MIN_FOOTER_BODY_LEN) {
            return raise_archive(ArchiveError::malformed("footer offset out of range"));
        }
        // For example, L = 1000 and n = 50 give tail_start = 950. A footer at d = 900 lies before
        // the tail, so the answer is (None, 100): the bytes from d to the end.
        const uint64_t tail_start = L - n;  // absolute offset of suffix[0]
        if (d < tail_start) return Py_BuildValue("(OK)", Py_None, static_cast<unsigned long long>(L - d));

        // The footer body runs from d to the trailer. For example, with L = 1000, d = 900 and n =
        // 100, tail_start is 900, the body starts at s + 0 and is 88 bytes long.
        const uint8_t* body = s + (d - tail_start);
        const size_t body_len = static_cast<size_t>(L - d - TRAILER_LEN);
        // parse_footer gets d as the body's absolute offset in the archive, not its position in
        // the suffix.
        auto footer = parse_footer(body, body_len, d, /*has_tag=*/false);
        if (!footer.ok()) return raise_archive(footer.error());
        auto index = new_py_index(build_index(*footer));
        if (!index.ok()) return nullptr;
        // PyTuple_Pack takes its own references, so the index Ref still drops the one it holds
        // when it goes out of scope.
        return PyTuple_Pack(2, index->get(), Py_None);
    });
}

// Parses the single `coded` argument of the decode functions.
PyResult<BytesView> coded_arg(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kw[] = {"coded", nullptr};
    PyObject* coded = nullptr;
    // PyArg has already set the exception; raised() only marks that fact as the error value.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &coded)) return raised();
    return to_bytes_view(coded, "coded");
}

PyObject* decode_names_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto coded = coded_arg(args, kwargs, "O:decode_names_bytes");
        if (!coded.ok()) return nullptr;
        auto names = decode_names(span_of(*coded));
        // The names decoder's error is wrapped in an ArchiveError so every decode function reports
        // failures the same way.
        if (!names.ok()) return raise_archive(ArchiveError(names.error()));
        return strings_to_list(std::move(*names));
    });
}

PyObject* decode_sequences_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto coded = coded_arg(args, kwargs, "O:decode_sequences_bytes");
        if (!coded.ok()) return nullptr;
        auto seqs = decode_sequence_stream(span_of(*coded), nullptr);
        if (!seqs.ok()) return raise_archive(seqs.error());
        // The decoder returns all bases concatenated with per-read lengths. For example, lengths
        // {3, 2} over 5 bases become two `bytes` of 3 and 2.
        return vectors_to_list(split_by_lengths(seqs->lengths, seqs->bases.data(), seqs->bases.size()));
    });
}

PyObject* decode_qualities_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"coded", "seq", nullptr};
        PyObject *coded_obj = nullptr, *seq_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:decode_qualities_bytes", const_cast<char**>(kw),
                                         &coded_obj, &seq_obj)) {
            return nullptr;
        }
        auto coded = to_bytes_view(coded_obj, "coded");
        if (!coded.ok()) return nullptr;
        // An omitted or None `seq` becomes an empty view.
        BytesView seq{nullptr, 0};
        if (seq_obj && seq_obj != Py_None) {
            auto s = to_bytes_view(seq_obj, "seq");
            if (!s.ok()) return nullptr;
            seq = *s;
        }
        // The chunked modes decode on the pool: inside a scope, as every use of it.
        std::optional<Result<DecodedQualities, QualityError>> quals;
        auto ran = with_thread_arena([&] { quals.emplace(decode_qualities(span_of(*coded), span_of(seq))); });
        // The arena scope can fail before the decode runs, leaving quals unset, so that failure is
        // checked first.
        if (!ran.ok()) return raise_archive(ran.error());
        if (!quals->ok()) return raise_archive(ArchiveError(quals->error()));
        const DecodedQualities& q = quals->value();
        return vectors_to_list(split_by_lengths(q.lengths, q.qualities.data(), q.qualities.size()));
    });
}

PyObject* quality_needs_sequence_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto coded = coded_arg(args, kwargs, "O:quality_needs_sequence_bytes");
        if (!coded.ok()) return nullptr;
        // The check reads the coded bytes only; nothing is decoded.
        return PyBool_FromLong(quality_needs_sequence(span_of(*coded)) ? 1 : 0);
    });
}

// ---- docstrings -----------------------------------------------------------------

const char kOpenIndexDoc[] =
    "open_index(source)\n--\n\n"
    "Parse the footer row-group index (plain layout only; rejects reorder archives).";

// The "name(args)\n--\n\n" prefix is CPython's convention for a text signature: the interpreter
// shows it as the signature and strips it from `__doc__`.
const char kReadBlockDoc[] =
    "read_block(source, group)\n--\n\n"
    "Random access: decode one whole row group into a `list[Record]`.";

const char kReadNamesDoc[] =
    "read_names(source, groups=None)\n--\n\n"
    "Decode just the read names for the given row groups (or all). `list[bytes]`.";

const char kReadSequencesDoc[] =
    "read_sequences(source, groups=None)\n--\n\n"
    "Decode just the sequences for the given row groups (or all). `list[bytes]`.";

const char kReadQualitiesDoc[] =
    "read_qualities(source, groups=None)\n--\n\n"
    "Decode just the qualities for the given row groups (or all). `list[bytes]`.";

const char kParseIndexSuffixDoc[] =
    "parse_index_suffix(suffix, file_len)\n--\n\n"
    "Parse the footer index from a fetched archive **tail** \xE2\x80\x94 the body of a\n"
    "`Range: bytes=-N` request \xE2\x80\x94 without any I/O. `suffix` is the final\n"
    "`len(suffix)` bytes of the archive and `file_len` its total size. Returns\n"
    "`(index, None)` when the tail reached the footer, or `(None, need_at_least)`\n"
    "when it fell short: refetch that many trailing bytes and call again (at most\n"
    "one extra round trip, since the second length is exact). This is the entry\n"
    "point of the package's remote-access layer.";

const char kDecodeNamesBytesDoc[] =
    "decode_names_bytes(coded)\n--\n\n"
    "Decode a fetched **names** column (the coded bytes of one row group) into\n"
    "per-read name bytes. Check the column with `Index.verify_stream` first.";

const char kDecodeSequencesBytesDoc[] =
    "decode_sequences_bytes(coded)\n--\n\n"
    "Decode a fetched **sequence** column into per-read sequence bytes.";

const char kDecodeQualitiesBytesDoc[] =
    "decode_qualities_bytes(coded, seq=None)\n--\n\n"
    "Decode a fetched **quality** column into per-read quality bytes. Long-read\n"
    "quality is coded against the sequence: when [`quality_needs_sequence_bytes`]\n"
    "is true, pass that group's concatenated decoded bases as `seq`.";

const char kQualityNeedsSequenceBytesDoc[] =
    "quality_needs_sequence_bytes(coded)\n--\n\n"
    "Whether a fetched quality column is coded against the sequence (long-read\n"
    "blocks) and so needs the group's decoded bases handed to\n"
    "[`decode_qualities_bytes`].";

template <typename F>
PyCFunction as_cfunction(F* f) {
    // The cast goes through a generic function pointer so compilers do not warn about incompatible
    // function casts. METH_KEYWORDS tells CPython to call the function with the three-argument
    // signature it really has.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// All entries take positional and keyword arguments, which PyArg_ParseTupleAndKeywords then sorts
// out.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

}  // namespace

// Defined outside the unnamed namespace so that the module's method table, elsewhere, can refer to
// these definitions.
PyMethodDef open_index_def = {"open_index", as_cfunction(open_index), kArgs, kOpenIndexDoc};
PyMethodDef read_names_def = {"read_names", as_cfunction(read_names), kArgs, kReadNamesDoc};
PyMethodDef read_sequences_def = {"read_sequences", as_cfunction(read_sequences), kArgs, kReadSequencesDoc};
PyMethodDef read_qualities_def = {"read_qualities", as_cfunction(read_qualities), kArgs, kReadQualitiesDoc};
PyMethodDef read_block_def = {"read_block", as_cfunction(read_block_fn), kArgs, kReadBlockDoc};
PyMethodDef parse_index_suffix_def = {"parse_index_suffix", as_cfunction(parse_index_suffix), kArgs,
                                      kParseIndexSuffixDoc};
PyMethodDef decode_names_bytes_def = {"decode_names_bytes", as_cfunction(decode_names_bytes), kArgs,
                                      kDecodeNamesBytesDoc};
PyMethodDef decode_sequences_bytes_def = {"decode_sequences_bytes", as_cfunction(decode_sequences_bytes), kArgs,
                                          kDecodeSequencesBytesDoc};
PyMethodDef decode_qualities_bytes_def = {"decode_qualities_bytes", as_cfunction(decode_qualities_bytes), kArgs,
                                          kDecodeQualitiesBytesDoc};
PyMethodDef quality_needs_sequence_bytes_def = {"quality_needs_sequence_bytes",
                                                as_cfunction(quality_needs_sequence_bytes), kArgs,
                                                kQualityNeedsSequenceBytesDoc};

}  // namespace zelk::py
