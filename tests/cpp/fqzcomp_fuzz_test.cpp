// Damaged quality streams never crash, hang or read out of bounds: every
// mode's stream is truncated at many lengths and has bytes flipped (seeded),
// and each decode either succeeds with exactly the declared number of bytes
// or returns an error. Run under the sanitizer build to catch overreads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>
#include <vector>

#include "bytes/byte_cursor.h"
#include "fqzcomp/quality.h"
#include "support/fastq.h"
#include "support/quality_encoders.h"

namespace zelk {
namespace {

// Mode 0 is bounded by nothing but the declared total: a flip that makes a
// read 2^31 long is a valid, slow stream. Such cases are skipped.
bool declares_huge_total(const std::vector<uint8_t>& coded) {
    if (coded.size() < 4 || coded[2] != 0 || coded.size() < 4u + coded[3]) return false;
    ByteCursor c(coded.data(), coded.size(), 4u + coded[3]);
    auto lens = parse_read_lengths(c);
    if (!lens.ok()) return false;
    uint64_t total = 0;
    for (auto l : *lens) total += l;
    return total > (1u << 22);
}

void check_decode(const std::vector<uint8_t>& coded, const std::vector<uint8_t>& seq) {
    if (declares_huge_total(coded)) return;
    auto r = decode_qualities(coded, seq);
    if (!r.ok()) {
        EXPECT_FALSE(r.error().to_string().empty());
        return;
    }
    uint64_t total = 0;
    for (auto l : r->lengths) total += l;
    EXPECT_EQ(total, r->qualities.size());
}

class QualityFuzz : public testing::TestWithParam<int> {};

TEST_P(QualityFuzz, truncated_and_flipped_streams) {
    const uint8_t mode = static_cast<uint8_t>(GetParam());
    auto c = test::quality_columns(test::hiseq_reads(40));
    test::QualityEncodeOptions opt;
    opt.segments = 5;
    opt.warmup_reads = 4;
    opt.chunk_variant = mode == 6 ? 2 : 1;
    const auto coded = test::encode_quality_stream(c, mode, opt);
    // The sequence that matches the declared total; a damaged header that
    // changes the total gets a refusal, also a valid path.
    const auto& seq = c.bases;

    tbb::task_arena arena(4);
    arena.execute([&] {
        // Every cut in the header and tables, then a spread over the body.
        for (size_t cut = 0; cut < coded.size(); cut += (cut < 64 ? 1 : 97)) {
            std::vector<uint8_t> t(coded.begin(), coded.begin() + static_cast<long>(cut));
            check_decode(t, seq);
        }
        std::mt19937 rng(1234 + mode);
        for (int iter = 0; iter < 150; ++iter) {
            auto d = coded;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Half the flips land in the first 48 bytes (header, tables).
                const size_t at = (rng() & 1) ? rng() % std::min<size_t>(48, d.size()) : rng() % d.size();
                d[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            if (rng() % 3 == 0) d.resize(rng() % d.size());
            check_decode(d, seq);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, QualityFuzz, testing::Values(0, 1, 3, 4, 5, 6),
                         [](const testing::TestParamInfo<int>& i) { return "mode" + std::to_string(i.param); });

}  // namespace
}  // namespace zelk
