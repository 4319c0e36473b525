// Test-only carry-less range ENCODER, the mirror of the range decoder, with
// its own adaptive models, so codec tests can write real range-coded streams.
//
// It keeps low and range (mod 2^32) exactly as the decoder does: a symbol
// (cum, freq) narrows the interval to low += r*cum, range = r*freq, and the
// same renormalisation emits the top byte of low where the decoder shifts one
// in. When the top bytes of low and low + range differ and range <= 0xFFFF,
// range is cut to (-low) & 0xFFFF, so low never needs a carry. finish()
// writes the four bytes of low; trailing zero bytes are dropped, since the
// decoder reads zeros past the end anyway.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk::test {

class RangeEncoder {
public:
    // One symbol of a frequency table: r = range / total, then
    // low += r * cum, range = r * freq. Requires 0 < freq, cum + freq <= total,
    // total <= 2^16.
    void encode(uint32_t cum, uint32_t freq, uint32_t total);

    // The general narrowing for decision rules that compute r themselves
    // (binary decisions with r = range >> 12, reflzma's range >> 11, direct
    // bits with range >> 1): low += r * cum, range = r * freq, renormalise.
    void narrow(uint32_t r, uint32_t cum, uint32_t freq);

    // A binary decision as the quality mixing model decodes it: Q = range >>
    // 12; bit 1 takes [0, Q*p), bit 0 takes [Q*p, Q*4096). p in 1..4095.
    void encode_bit12(uint32_t p, int bit);

    // Current interval (for tests that check the mirror).
    uint32_t low() const { return low_; }
    uint32_t range() const { return range_; }

    // Ends the stream and returns its bytes. The encoder is spent afterwards.
    std::vector<uint8_t> finish(bool trim_trailing_zeros = true);

private:
    void normalize();

    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    std::vector<uint8_t> out_;
};

// Adaptive models written from their definition (independent of the
// decoder's model code): every freq starts at 1; a coded symbol gains 16; a
// total above 8192 halves every freq as (f + 1) >> 1.
struct EncModel {
    explicit EncModel(unsigned symbols) : freq(symbols, 1) {}
    std::vector<uint32_t> freq;
    uint32_t total() const;
    void update(unsigned symbol);
};

// Encodes one symbol with the model and adapts it, as decode_symbol does.
// Use EncModel(4) for SymbolModel4, EncModel(5) for SymbolModel5 and
// CompactSymbolModel5 (the two behave alike).
void encode_symbol(RangeEncoder& enc, EncModel& m, unsigned symbol);

}  // namespace zelk::test
