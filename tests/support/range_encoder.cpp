#include "support/range_encoder.h"

namespace zelk::test {

void RangeEncoder::normalize() {
    // Emit the byte the decoder will shift in, under the same conditions.
    for (;;) {
        if ((low_ ^ (low_ + range_)) >= (1u << 24)) {
            if (range_ > 0xFFFF) return;
            range_ = (0u - low_) & 0xFFFF;
        }
        out_.push_back(static_cast<uint8_t>(low_ >> 24));
        low_ <<= 8;
        range_ <<= 8;
    }
}

void RangeEncoder::narrow(uint32_t r, uint32_t cum, uint32_t freq) {
    low_ += r * cum;
    range_ = r * freq;
    normalize();
}

void RangeEncoder::encode(uint32_t cum, uint32_t freq, uint32_t total) { narrow(range_ / total, cum, freq); }

void RangeEncoder::encode_bit12(uint32_t p, int bit) {
    const uint32_t q = range_ >> 12;
    if (bit)
        narrow(q, 0, p);
    else
        narrow(q, p, 4096 - p);
}

std::vector<uint8_t> RangeEncoder::finish(bool trim_trailing_zeros) {
    // Any code in [low, low + range) decodes the same symbols; low itself,
    // followed by the zeros the decoder reads past the end, is one.
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<uint8_t>(low_ >> 24));
        low_ <<= 8;
    }
    if (trim_trailing_zeros)
        while (!out_.empty() && out_.back() == 0) out_.pop_back();
    return std::move(out_);
}

uint32_t EncModel::total() const {
    uint32_t t = 0;
    for (uint32_t f : freq) t += f;
    return t;
}

void EncModel::update(unsigned symbol) {
    freq[symbol] += 16;
    if (total() > 8192)
        for (uint32_t& f : freq) f = (f + 1) / 2;
}

void encode_symbol(RangeEncoder& enc, EncModel& m, unsigned symbol) {
    uint32_t cum = 0;
    for (unsigned i = 0; i < symbol; ++i) cum += m.freq[i];
    enc.encode(cum, m.freq[symbol], m.total());
    m.update(symbol);
}

}  // namespace zelk::test
