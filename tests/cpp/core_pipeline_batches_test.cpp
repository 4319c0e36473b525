// Whole-archive decode: how far the input is read when a block fails.
//
// Blocks are decoded one batch at a time and the next batch's frames are read
// only after the previous batch was written. So when a block of the first
// batch fails to decode, no frame of a later batch has been pulled from the
// source: at most the 8 KiB input buffer reaches past the failing batch.
#include <gtest/gtest.h>

#include <vector>

#include "core/pipeline/decode.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/memory_streams.h"

namespace zelk {
namespace {

using test::ArchiveOptions;
using test::BlockParts;
using test::Bytes;
using test::FastqRead;

TEST(DecodeBatches, later_batch_frames_are_not_read_after_a_failing_batch) {
    const std::vector<FastqRead> reads = test::illumina_reads(1000);
    ArchiveOptions opts;
    opts.reads_per_block = 250;
    // Block 0 decodes but its names digest is wrong: a block failure, not a
    // frame failure.
    opts.tamper_parts = [](size_t block, BlockParts& parts) {
        if (block == 0) parts.names_digest ^= 1;
    };
    const test::BuiltArchive a = test::build_archive(reads, opts);
    ASSERT_GE(a.frame_offsets.size(), 3u);
    // Frame 1 must be larger than the input buffer for its read to show.
    ASSERT_GT(a.frame_sizes[1], 2 * 8192u);

    test::MemoryInput in(a.bytes);
    test::StringOutput out;
    DecodeOptions d;
    d.threads = 1;  // batches of one block
    auto r = decode_archive(in, d, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "corrupted zelk data: block names digest (crc mismatch)");
    EXPECT_TRUE(out.text.empty());
    // Frame 1 belongs to the next batch: only the read buffer may reach into it.
    EXPECT_LE(in.consumed(), a.frame_offsets[1] + 8192u);
}

}  // namespace
}  // namespace zelk
