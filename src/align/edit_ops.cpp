// Rebuild of a read from its edit script; see edit_ops.h.
#include "align/edit_ops.h"

#include <algorithm>

namespace zelk {

void apply_edit_ops(std::span<const uint8_t> slice, const EditScript& script, std::vector<uint8_t>& out) {
    out.clear();
    const uint64_t len = slice.size();
    uint64_t c = 0;     // reference cursor; u32 steps cannot wrap a u64 in any real script
    uint64_t ins = 0;   // next unused inserted base
    for (const EditOp& op : script.ops) {
        switch (op.kind) {
            case EditKind::Match: {
                if (c < len) {
                    const uint64_t end = std::min(c + op.n, len);
                    out.insert(out.end(), slice.begin() + static_cast<ptrdiff_t>(c),
                               slice.begin() + static_cast<ptrdiff_t>(end));
                }
                c += op.n;
                break;
            }
            case EditKind::Sub:
                out.push_back(op.base);
                c += 1;
                break;
            case EditKind::Ins: {
                const uint64_t end = std::min<uint64_t>(ins + op.n, script.inserted.size());
                out.insert(out.end(), script.inserted.begin() + static_cast<ptrdiff_t>(ins),
                           script.inserted.begin() + static_cast<ptrdiff_t>(end));
                ins = end;
                break;
            }
            case EditKind::Del:
                c += op.n;
                break;
        }
    }
}

}  // namespace zelk
