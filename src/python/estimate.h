// The `Estimate` class and the `estimate` function: the projected archive
// size of FASTQ input, computed from a bounded leading sample of each source.
#pragma once

#include "python/binding.h"

namespace zelk::py {

// The cached `Estimate` type (borrowed); nullptr with an exception set when
// it could not be created.
PyObject* estimate_type();

// `estimate(source, *, level=5, quality_binning="lossless",
// sample_reads=1048576, threads=0)`, bound to the module at execution.
extern PyMethodDef estimate_def;

}  // namespace zelk::py
