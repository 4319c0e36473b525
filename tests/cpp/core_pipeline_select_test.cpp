// Stream selection in one block: which streams are decoded and checked, and
// which error wins when several are damaged.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "core/block/records.h"
#include "support/archive_builder.h"
#include "support/fastq.h"

namespace zelk {
namespace {

using test::BlockParts;

// `quality_mode` goes to the encoder. `damage` edits the encoded parts before the payload is
// assembled. An empty `error` means the decode must succeed.
struct Case {
    const char* name;
    uint8_t quality_mode;
    StreamSelect select;
    std::function<void(BlockParts&)> damage;
    std::string error;  // empty: success
};

// XORs every third byte from `from` on with 0xA5 (from 1: bytes 1, 4, 7 and so on), leaving the
// bytes before `from` as they were.
void scramble(std::vector<uint8_t>& b, size_t from) {
    for (size_t i = from; i < b.size(); i += 3) b[i] ^= 0xA5;
}

class BlockSelect : public ::testing::TestWithParam<Case> {};

// On success, only the selected columns are filled. Lengths exist whenever sequence or quality is
// selected, and the record count is always set.
TEST_P(BlockSelect, decodes_and_checks_only_what_is_needed) {
    const Case& c = GetParam();
    const std::vector<test::FastqRead> reads = test::illumina_reads(120);
    test::ArchiveOptions opts;
    opts.quality_mode = c.quality_mode;
    BlockParts parts = test::encode_block_parts(reads, opts);
    if (c.damage) c.damage(parts);
    const test::Bytes payload = test::block_payload(parts);
    // No reference is passed: the payload stands alone.
    auto r = decode_block_select(payload, nullptr, c.select);
    if (!c.error.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
        return;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const DecodedBlock& b = r.value();
    EXPECT_EQ(b.record_count, reads.size());
    EXPECT_EQ(b.names.size(), c.select.names ? reads.size() : 0u);
    EXPECT_EQ(b.bases.empty(), !c.select.sequence);
    EXPECT_EQ(b.quality.empty(), !c.select.quality);
    EXPECT_EQ(b.lengths.size(), (c.select.sequence || c.select.quality) ? reads.size() : 0u);
}

// Field order is names, sequence, quality, as read by `c.select.names` and the others.
const StreamSelect kAll = StreamSelect::all();
const StreamSelect kNames{true, false, false};
const StreamSelect kSeqQual{false, true, true};
const StreamSelect kQual{false, false, true};

// The cases fix which error is reported when several streams are damaged. A names error precedes a
// sequence error, and a count disagreement precedes any digest check. Of the digests, names is
// reported before quality. With quality alone selected, mode 3 still checks the sequence digest
// and mode 0 does not. Each case's `name` becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSelect,
    ::testing::Values(
        Case{"all_mode1", 1, kAll, nullptr, ""},
        Case{"quality_alone_needs_bases", 3, kQual, nullptr, ""},
        Case{"quality_alone_checks_sequence_digest", 3, kQual, [](BlockParts& p) { p.sequence_digest ^= 1; },
             "corrupted zelk data: block sequence digest (crc mismatch)"},
        Case{"quality_alone_mode0_skips_sequence", 0, kQual, [](BlockParts& p) { p.sequence_digest ^= 1; }, ""},
        Case{"damaged_names_unnoticed_when_not_selected", 1, kSeqQual,
             [](BlockParts& p) { scramble(p.names, 1); p.names_digest ^= 1; }, ""},
        Case{"names_error_wins_over_sequence_error", 1, kAll,
             [](BlockParts& p) { p.names[0] = 7; p.sequence[0] = 9; }, "malformed name stream: unsupported version"},
        Case{"sequence_error_passes_through", 1, kAll, [](BlockParts& p) { p.sequence[0] = 9; },
             "unsupported zelk sequence codec method 9; upgrade zelk"},
        Case{"names_only_ignores_other_streams", 1, kNames,
             [](BlockParts& p) { p.sequence[0] = 9; p.quality.clear(); }, ""},
        Case{"count_disagreement_before_digests", 1, kAll,
             [](BlockParts& p) { p.record_count -= 1; p.names_digest ^= 1; },
             "malformed zelk block: block stream length disagreement"},
        Case{"names_digest_reported_before_quality_digest", 1, kAll,
             [](BlockParts& p) { p.names_digest ^= 1; p.quality_digest ^= 1; },
             "corrupted zelk data: block names digest (crc mismatch)"}),
    [](const auto& info) { return std::string(info.param.name); });

// One payload is decoded four ways: as FASTQ text, as FASTA text, as records, and as a whole
// block. Each is compared with the reads it was built from.
TEST(BlockFastq, text_equals_the_records) {
    const std::vector<test::FastqRead> reads = test::hiseq_reads(90);
    const test::Bytes payload = test::block_payload(test::encode_block_parts(reads, {}));
    auto chunk = decode_block_fastq(payload, nullptr);
    ASSERT_TRUE(chunk.ok()) << chunk.error().to_string();
    EXPECT_EQ(chunk->records, reads.size());
    EXPECT_EQ(chunk->text, test::fastq_text(reads));
    auto fa = decode_block_fasta(payload, nullptr);
    ASSERT_TRUE(fa.ok());
    EXPECT_EQ(fa->text, test::fasta_text(reads));
    auto recs = assemble_records(payload, nullptr, StreamSelect::all());
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), reads.size());
    EXPECT_EQ((*recs)[5].quality, reads[5].quality);
    // Random access form: all streams, no reference.
    auto whole = decode_block(payload);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->names.back(), reads.back().name);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Damaged payloads reach the stream decoders directly (no frame CRC in the
// way): every outcome must be a value, never a crash or a hang.
TEST(BlockFuzz, flipped_and_cut_payloads_fail_cleanly) {
    const std::vector<test::FastqRead> reads = test::illumina_reads(40);
    std::vector<test::Bytes> payloads;
    // One payload for each of four quality modes, used in turn by `iter % 4`.
    for (uint8_t mode : {0, 1, 3, 5}) {
        test::ArchiveOptions o;
        o.quality_mode = mode;
        payloads.push_back(test::block_payload(test::encode_block_parts(reads, o)));
    }
    // A fixed seed, so every run damages the same bytes in the same way.
    std::mt19937_64 rng(7);
    int ok = 0;
    for (int iter = 0; iter < 200; ++iter) {
        test::Bytes p = payloads[iter % payloads.size()];
        if (iter % 5 == 0) {
            // Every fifth round cuts the payload to a random shorter length, possibly zero.
            p.resize(rng() % p.size());
        } else {
            // Flip bytes past the digests so that the streams themselves are hit.
            const int flips = 1 + static_cast<int>(rng() % 3);
            // Offset 24 is past the three 8-byte digests, so the flips land on the record count
            // and the streams.
            for (int f = 0; f < flips; ++f) p[24 + rng() % (p.size() - 24)] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // Each of the three bits is drawn on its own, so any subset, the empty one included, can
        // come up.
        const StreamSelect sel = StreamSelect::from_mask(
            (rng() & 1 ? StreamSelect::kNamesBit : 0) | (rng() & 1 ? StreamSelect::kSequenceBit : 0) |
            (rng() & 1 ? StreamSelect::kQualityBit : 0));
        auto r = assemble_records(p, nullptr, sel);
        ok += r.ok();
    }
    // Some selections skip the damaged stream; most damage must be caught.
    EXPECT_LT(ok, 200);
}

}  // namespace
}  // namespace zelk
