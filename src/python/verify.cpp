// The `verify` function: converts its arguments with the interpreter lock
// held, then checks the archive (header, footer, footer tag, whole-file CRC,
// or a full decode of the reorder layout) with the lock released.
#include <optional>
#include <string>

#include "core/access/verify.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/source.h"

namespace zelk::py {

namespace {

PyObject* verify(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"source", "threads", "password", nullptr};
        PyObject *source = nullptr, *threads_obj = nullptr, *password = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:verify", const_cast<char**>(kw), &source,
                                         &threads_obj, &password)) {
            return nullptr;
        }
        uint64_t threads = 0;
        if (threads_obj) {
            auto t = to_u64(threads_obj, "threads");
            if (!t.ok()) return nullptr;
            threads = *t;
        }
        if (password == Py_None) password = nullptr;

        auto src = open_source(source);
        if (!src.ok()) return nullptr;
        auto pass = password_from_py(password);
        if (!pass.ok()) return nullptr;  // `src` goes out of scope here: the file is closed

        std::optional<ArchiveResult<Unit>> result;
        without_gil([&] {
            result.emplace(verify_archive(std::move(*src), threads, *pass));
            pass->reset();
        });
        if (!result->ok()) {
            to_py_err(result->error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

const char kVerifyDoc[] =
    "verify(source, *, threads=0, password=None)\n"
    "--\n"
    "\n"
    "Verify an archive's integrity \xE2\x80\x94 header, footer, and the parallel whole-file CRC\n"
    "(the globally-reordered layout, which has no footer, is checked by a full\n"
    "decode). Accepts a path or `bytes`. Returns `None` on success and raises\n"
    "`zelk.ZelkError` (or `OSError`) if the archive is corrupt or unreadable.";

}  // namespace

PyMethodDef verify_def = {"verify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify)),
                          METH_VARARGS | METH_KEYWORDS, kVerifyDoc};

}  // namespace zelk::py
