// Number rendering shared by the names decoder and the name template.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::names_detail {

// 1 for v <= 0, else the count of decimal digits of v. A negative number
// therefore counts one digit, so a pad before it lands ahead of the sign.
inline uint64_t decimal_digits(int64_t v) {
    if (v <= 0) return 1;
    uint64_t d = 1;
    for (uint64_t u = static_cast<uint64_t>(v); u >= 10; u /= 10) ++d;
    return d;
}

// Appends the signed decimal text of v, preceded by '0's up to `width`
// characters when the text is shorter. The zeros go before any '-'.
inline void render_padded(std::string& out, int64_t v, uint64_t width) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    // Work on the magnitude as unsigned so that -2^63 needs no special case.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    if (v < 0) *--p = '-';
    const uint64_t len = static_cast<uint64_t>(end - p);
    if (width > len) out.append(static_cast<size_t>(width - len), '0');
    out.append(p, static_cast<size_t>(len));
}

}  // namespace zelk::names_detail
