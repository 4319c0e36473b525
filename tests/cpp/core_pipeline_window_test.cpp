// Error precedence when the next batch is read and decoded while the current
// one finishes: a frame error and a block error in different batches, or in
// the same one, must end the decode exactly as decoding one batch at a time
// would, with the same blocks in the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/pipeline/decode.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/memory_streams.h"

namespace zelk {
namespace {

using test::Bytes;
using test::FastqRead;

constexpr size_t kPer = 30;
constexpr size_t kBlocks = 12;

const std::vector<FastqRead>& reads() {
    static const std::vector<FastqRead> r = test::illumina_reads(kPer * kBlocks);
    return r;
}

struct Case {
    const char* what;
    std::optional<size_t> frame_error;  // block whose frame magic is damaged
    std::set<size_t> block_errors;      // blocks whose sequence digest is wrong
};

// What decoding batch after batch gives: a frame error ends the decode after
// the batches before its own; otherwise the first failing block ends it
// after the blocks before it. Returns (blocks written, frame error wins).
std::pair<size_t, bool> expected(const Case& c, size_t batch) {
    const size_t first_bad = c.block_errors.empty() ? SIZE_MAX : *c.block_errors.begin();
    if (c.frame_error) {
        const size_t batch_start = *c.frame_error / batch * batch;
        if (first_bad >= batch_start) return {batch_start, true};
    }
    return {std::min(first_bad, kBlocks), false};
}

TEST(BatchWindow, errors_in_later_batches_never_overtake_earlier_ones) {
    const std::vector<Case> cases = {
        {"frame error alone", 6, {}},
        {"frame error at a batch start", 4, {}},
        {"block error, frame error a batch later", 7, {2}},
        {"block error, frame error right after it", 3, {2}},
        {"frame error beats a block error before it in its batch", 7, {5}},
        {"two block errors, the first wins", std::nullopt, {9, 4}},
        {"block error in the last block", std::nullopt, {kBlocks - 1}},
        {"frame error in the first block", 0, {1}},
    };
    for (const Case& c : cases) {
        test::ArchiveOptions o;
        o.reads_per_block = kPer;
        o.tamper_parts = [&](size_t block, test::BlockParts& p) {
            if (c.block_errors.count(block)) p.sequence_digest ^= 1;
        };
        test::BuiltArchive a = test::build_archive(reads(), o);
        ASSERT_EQ(a.frame_offsets.size(), kBlocks);
        if (c.frame_error) a.bytes[a.frame_offsets[*c.frame_error]] ^= 0x55;
        for (uint64_t threads : {1u, 2u, 3u, 4u, 8u}) {
            const size_t batch = pool_size_for(threads);
            const auto [blocks, frame_wins] = expected(c, batch);
            test::MemoryInput in(a.bytes, 1000);
            test::StringOutput out;
            DecodeOptions opts;
            opts.threads = threads;
            auto r = decode_archive(in, opts, out);
            const std::string where = std::string(c.what) + ", batches of " + std::to_string(batch);
            ASSERT_FALSE(r.ok()) << where;
            if (frame_wins) {
                EXPECT_EQ(r.error().to_string(), "corrupted zelk data: block " + std::to_string(*c.frame_error) +
                                                     " (bad sync marker) (crc mismatch)")
                    << where;
            } else {
                EXPECT_EQ(r.error().to_string(), "corrupted zelk data: block sequence digest (crc mismatch)") << where;
            }
            EXPECT_EQ(out.text, test::fastq_text(std::span(reads()).first(blocks * kPer))) << where;
        }
    }
}

TEST(BatchWindow, whole_archive_at_every_thread_count) {
    const test::BuiltArchive a = test::build_archive(reads(), {.reads_per_block = kPer});
    const std::string want = test::fastq_text(reads());
    for (uint64_t threads : {1u, 2u, 3u, 5u, 8u, 0u}) {
        test::MemoryInput in(a.bytes, 777);
        test::StringOutput out;
        DecodeOptions opts;
        opts.threads = threads;
        auto r = decode_archive(in, opts, out);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->records, reads().size());
        EXPECT_TRUE(out.text == want) << "threads " << threads;
    }
}

}  // namespace
}  // namespace zelk
