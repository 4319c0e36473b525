// The `Index` and `GroupLoc` classes: the Python face of a plain-layout
// archive's footer row-group index and of one row group's location.
#pragma once

#include "core/container/footer.h"
#include "python/binding.h"

namespace zelk::py {

// A new `Index` object that takes over the row groups of `index`. Lock held.
PyResult<Ref> new_py_index(Index&& index);

}  // namespace zelk::py
