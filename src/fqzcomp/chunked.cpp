// Chunked parallel quality decode (modes 5 and 6).
//
// The payload holds back-to-back range-coded segments: segment 0 trains one
// mixing model on the first reads (the warmup), then every further segment
// codes one chunk of the remaining reads starting from that warmed model:
// an `Adaptive` chunk on its own copy, which it keeps adapting; a `Frozen`
// chunk on the shared model, read-only. Chunk boundaries are not stored:
// they are recomputed from the read lengths so that chunks hold about equal
// numbers of quality bytes. The chunks write disjoint output ranges and run
// as oneTBB tasks in the caller's arena; a failing chunk raises a stop flag
// so that chunks not yet started skip their work, and the error of the
// lowest-indexed failed chunk is reported.
#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "bytes/parallel.h"
#include "fqzcomp/quality_internal.h"

namespace zelk::fqz {

std::vector<uint64_t> chunk_boundaries(std::span<const uint32_t> after_warmup, uint64_t rest, uint64_t k) {
    const uint64_t m = after_warmup.size();
    std::vector<uint64_t> b(k + 1, 0);
    uint64_t l = 0;
    uint64_t s = 0;
    for (uint64_t j = 1; j < k; ++j) {
        const uint64_t target = j * rest / k;  // rest <= 2^34, j < 2^12: no overflow
        while (l < m && s < target) s += after_warmup[l++];
        b[j] = l;
    }
    b[k] = m;
    return b;
}

Status decode_chunked(std::span<const uint32_t> lengths, uint64_t total, const ChunkTable& table,
                      std::span<const uint8_t> payload, std::span<const uint8_t> sequence,
                      std::span<const uint8_t> alphabet, const QualityQuantizers& quant, std::span<uint8_t> out) {
    uint64_t seg_sum = 0;
    for (const uint64_t len : table.segment_lengths) {
        if (__builtin_add_overflow(seg_sum, len, &seg_sum))
            return make_err(QualityError::malformed("chunk segment lengths overflow"));
    }
    if (seg_sum != payload.size())
        return make_err(QualityError::malformed("chunk segment lengths do not match the payload"));
    const uint64_t warm = table.warmup_length;
    if (warm > total) return make_err(QualityError::malformed("chunk warmup boundary past the block"));

    const uint64_t n = lengths.size();
    uint64_t r = 0;
    uint64_t cum_r = 0;
    if (n > 0) {
        do {
            cum_r += lengths[r++];
        } while (r < n && cum_r < warm);
    }
    if (cum_r != warm) return make_err(QualityError::malformed("chunk warmup boundary not on a read boundary"));

    const uint64_t k = table.segment_lengths.size() - 1;
    const auto bounds = chunk_boundaries(lengths.subspan(r), total - warm, k);
    if (total == 0) return Unit{};  // every read is empty: nothing to decode

    // Segment j+1 of chunk j, and its sequence/output start.
    std::vector<uint64_t> seg_start(k + 2, 0);
    for (uint64_t i = 0; i <= k; ++i) seg_start[i + 1] = seg_start[i] + table.segment_lengths[i];
    std::vector<uint64_t> byte_start(k + 1, 0);
    {
        uint64_t off = warm;
        uint64_t read = r;
        for (uint64_t j = 0; j < k; ++j) {
            byte_start[j] = off;
            for (; read < r + bounds[j + 1]; ++read) off += lengths[read];
        }
        byte_start[k] = off;  // == total
    }

    auto model = MixModel::create(static_cast<unsigned>(alphabet.size()));
    if (!model) return make_err(QualityError::malformed("quality model too large to allocate"));
    ZELK_CHECK(mix_decode_reads(*model, lengths.first(r), payload.first(table.segment_lengths[0]),
                                sequence.first(warm), alphabet, quant, out.first(warm)));

    const bool frozen = table.variant == static_cast<uint8_t>(QualityChunkVariant::Frozen);
    std::vector<std::optional<QualityError>> errors(k);
    std::atomic<bool> stop{false};
    const MixModel& warmed = *model;
    // Adaptive chunks reuse model copies: a copy that finished a chunk is
    // reset to the warmed state (only the slots it wrote) and handed to the
    // next chunk; at most one idle copy is kept. The copies are destroyed
    // before the warmed model they refer to.
    std::mutex pool_mutex;
    std::vector<std::unique_ptr<MixModel>> pool;

    auto decode_one = [&](uint64_t j) {
        if (stop.load(std::memory_order_relaxed)) return;
        const uint64_t first = r + bounds[j];
        const uint64_t end = r + bounds[j + 1];
        if (first == end) return;
        const auto reads = lengths.subspan(first, end - first);
        const auto seg = payload.subspan(seg_start[j + 1], table.segment_lengths[j + 1]);
        const uint64_t b0 = byte_start[j];
        const uint64_t blen = byte_start[j + 1] - b0;
        const auto seq = sequence.subspan(b0, blen);
        const auto dst = out.subspan(b0, blen);
        Status st = Unit{};
        if (frozen) {
            st = mix_decode_reads_frozen(warmed, reads, seg, seq, alphabet, quant, dst);
        } else {
            std::unique_ptr<MixModel> copy;
            {
                std::lock_guard<std::mutex> lock(pool_mutex);
                if (!pool.empty()) {
                    copy = std::move(pool.back());
                    pool.pop_back();
                }
            }
            if (!copy) copy = warmed.clone();
            if (!copy) {
                st = make_err(QualityError::malformed("quality model too large to allocate"));
            } else {
                st = mix_decode_reads(*copy, reads, seg, seq, alphabet, quant, dst);
                // Keep one idle copy for the next chunk; a second goes back to
                // the process pool (its destructor clears it) rather than
                // staying mapped until the block ends.
                bool keep = false;
                {
                    std::lock_guard<std::mutex> lock(pool_mutex);
                    keep = pool.empty();
                }
                if (keep) {
                    copy->reset_to(warmed);
                    std::lock_guard<std::mutex> lock(pool_mutex);
                    if (pool.empty()) pool.push_back(std::move(copy));
                }
                copy.reset();  // unless kept
            }
        }
        if (!st.ok()) {
            errors[j] = st.error();
            stop.store(true, std::memory_order_relaxed);
        }
    };

    // Grain 1 with the simple partitioner: the range is halved recursively
    // down to single chunks and idle workers steal halves.
    pool_parallel_for(
        tbb::blocked_range<uint64_t>(0, k, 1),
        [&](const tbb::blocked_range<uint64_t>& range) {
            for (uint64_t j = range.begin(); j != range.end(); ++j) decode_one(j);
        },
        tbb::simple_partitioner());

    for (auto& e : errors) {
        if (e) return make_err(*e);
    }
    return Unit{};
}

}  // namespace zelk::fqz
