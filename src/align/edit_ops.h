// Alignment helpers of the long-read codecs: an edit script against a
// reference slice and the rebuild of a read from it.
//
// A script is a list of operations applied left to right with a reference
// cursor starting at 0: Match copies a run of the slice, Sub emits one base
// and steps over one reference base, Ins emits bases without moving the
// cursor, Del moves the cursor over a reference run. Inserted bases are kept
// in one buffer per script (in operation order) instead of one vector per
// operation, so a script costs two allocations whatever its length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelk {

// The values are the operation symbols of the coded streams.
enum class EditKind : uint8_t { Match = 0, Sub = 1, Ins = 2, Del = 3 };

struct EditOp {
    EditKind kind;
    uint8_t base;  // Sub: the substituted base
    uint32_t n;    // Match / Del: run length; Ins: number of inserted bases
};

struct EditScript {
    std::vector<EditOp> ops;
    std::vector<uint8_t> inserted;  // the bases of every Ins, in operation order

    void clear() {
        ops.clear();
        inserted.clear();
    }
};

// Rebuilds a read from `slice` (borrowed) and `script`, appending to `out`
// (cleared first). A Match is clamped to the slice: it copies
// slice[c, min(c + n, L)), nothing once c >= L. Ins ops take their bases from
// script.inserted in order; a script whose Ins counts exceed that buffer is
// the caller's bug and is cut at the buffer's end. Never fails: the caller
// compares the length it gets with the length it expects.
void apply_edit_ops(std::span<const uint8_t> slice, const EditScript& script, std::vector<uint8_t>& out);

}  // namespace zelk
