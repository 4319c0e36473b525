// The cursor and varint readers are inline (they sit on every codec's inner
// loop); this file pins the zigzag corner values at compile time.
#include "bytes/byte_cursor.h"

#include <limits>

namespace zelk {

static_assert(zigzag_encode(0) == 0 && zigzag_encode(-1) == 1 && zigzag_encode(1) == 2 && zigzag_encode(-2) == 3);
static_assert(zigzag_encode(std::numeric_limits<int64_t>::max()) == 0xFFFFFFFFFFFFFFFEull);
static_assert(zigzag_encode(std::numeric_limits<int64_t>::min()) == 0xFFFFFFFFFFFFFFFFull);
static_assert(zigzag_decode(0xFFFFFFFFFFFFFFFFull) == std::numeric_limits<int64_t>::min());

}  // namespace zelk
