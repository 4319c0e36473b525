// Which of the three per-read streams a decode must produce.
#pragma once

#include <cstdint>

namespace zelk {

// Which of the three streams a decode produces. Packed into one value as
// names 0x000001, sequence 0x000100, quality 0x010000.
struct StreamSelect {
    bool names = true;
    bool sequence = true;
    bool quality = true;

    static constexpr uint32_t kNamesBit = 0x000001;
    static constexpr uint32_t kSequenceBit = 0x000100;
    static constexpr uint32_t kQualityBit = 0x010000;

    static StreamSelect all() { return {true, true, true}; }
    static StreamSelect fasta() { return {true, true, false}; }
    static StreamSelect from_mask(uint32_t m) {
        return {(m & kNamesBit) != 0, (m & kSequenceBit) != 0, (m & kQualityBit) != 0};
    }
    uint32_t mask() const {
        return (names ? kNamesBit : 0) | (sequence ? kSequenceBit : 0) | (quality ? kQualityBit : 0);
    }
    bool operator==(const StreamSelect&) const = default;
};

}  // namespace zelk
