// The `Record` class: one decoded read, frozen, made only by the module.
#pragma once

#include "core/block/records.h"
#include "python/binding.h"

namespace zelk::py {

// A new `Record` that takes over the record's three strings without copying
// them. When the object cannot be created the strings are released and the
// Python error is left set. Lock held.
PyResult<Ref> new_py_record(FastqRecord&& record);

}  // namespace zelk::py
