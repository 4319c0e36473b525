// Pooled model tables: a stream decodes the same on tables that earlier
// streams of other modes, alphabets and lengths used (and failed on) as on
// freshly mapped ones, and every region goes back to the pool all zero.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fqzcomp/quality.h"
#include "fqzcomp/quality_internal.h"
#include "support/fastq.h"
#include "support/quality_encoders.h"

namespace zelk {
namespace {

using test::QualityColumns;
using test::QualityEncodeOptions;

std::string error_text(const Result<DecodedQualities, QualityError>& r) {
    return r.ok() ? std::string("ok") : r.error().to_string();
}

// Distinct quality bytes of the reads, ascending, padded with unused bytes
// to at least `min_size` symbols.
std::vector<uint8_t> alphabet_of(const QualityColumns& c, size_t min_size) {
    std::array<bool, 256> seen{};
    for (auto q : c.qualities) seen[q] = true;
    std::vector<uint8_t> a;
    for (int i = 0; i < 256; ++i)
        if (seen[i]) a.push_back(static_cast<uint8_t>(i));
    for (uint8_t extra = '~'; a.size() < min_size; --extra)
        if (!seen[extra]) a.push_back(extra);
    return a;
}

struct Stream {
    std::string what;
    const QualityColumns* reads;
    std::vector<uint8_t> coded;
};

// Streams that leave different slots of differently sized tables written:
// wide and binned alphabets (table strides 2 to 128), every mode, chunked
// streams with copies, long reads.
std::vector<Stream> streams() {
    static const QualityColumns hiseq = test::quality_columns(test::hiseq_reads(200));
    static const QualityColumns binned = test::bin_qualities(test::quality_columns(test::illumina_reads(300)), 4);
    static const QualityColumns two = test::bin_qualities(test::quality_columns(test::illumina_reads(200)), 2);
    static const QualityColumns nanopore = test::quality_columns(test::nanopore_reads(8));
    std::vector<Stream> out;
    auto add = [&](const std::string& what, const QualityColumns& c, uint8_t mode, QualityEncodeOptions opt) {
        out.push_back({what + " mode " + std::to_string(mode), &c, test::encode_quality_stream(c, mode, opt)});
    };
    QualityEncodeOptions wide94;  // 94 symbols: seven decisions, the largest tables
    wide94.alphabet = alphabet_of(hiseq, 94);
    QualityEncodeOptions five;  // 5 symbols over 8-entry slots
    five.alphabet = alphabet_of(binned, 5);
    QualityEncodeOptions chunks;
    chunks.segments = 5;
    for (uint8_t mode : {3, 4}) {
        add("hiseq", hiseq, mode, {});
        add("binned", binned, mode, five);
        add("two levels", two, mode, {});
    }
    add("hiseq 94 symbols", hiseq, 3, wide94);
    for (uint8_t mode : {5, 6}) {
        add("hiseq", hiseq, mode, chunks);
        chunks.chunk_variant = 2;
        add("binned frozen", binned, mode, chunks);
        chunks.chunk_variant = 1;
    }
    for (uint8_t mode : {0, 1}) {
        add("hiseq", hiseq, mode, {});
        add("binned", binned, mode, five);
        add("nanopore", nanopore, mode, {});
    }
    return out;
}

void decode_all(const std::vector<Stream>& list, const char* order) {
    for (const auto& s : list) {
        auto r = decode_qualities(s.coded, s.reads->bases);
        ASSERT_TRUE(r.ok()) << order << ": " << s.what << ": " << error_text(r);
        EXPECT_TRUE(r->qualities == s.reads->qualities) << order << ": " << s.what;
        EXPECT_TRUE(fqz::pooled_tables_zero()) << order << ": after " << s.what;
    }
}

// Sets how long regions stay idle after a decode, for one test.
class KeepIdleFor {
public:
    explicit KeepIdleFor(int ms) : before_(fqz::set_idle_keep_time(std::chrono::milliseconds(ms))) {
        fqz::release_pooled_tables();
    }
    ~KeepIdleFor() {
        fqz::set_idle_keep_time(before_);
        fqz::release_pooled_tables();
    }

private:
    std::chrono::milliseconds before_;
};

TEST(QualityTablePool, reused_tables_decode_like_fresh_ones) {
    const KeepIdleFor none(0);
    auto list = streams();
    fqz::release_pooled_tables();
    {
        const QualityTableUse use(quality_regions_for(2));
        decode_all(list, "forward");
        const auto after_one_pass = fqz::pooled_table_stats();
        EXPECT_GT(after_one_pass.regions, 0u);
        std::reverse(list.begin(), list.end());
        decode_all(list, "reverse");
        // Later passes reuse the regions; they do not pile up.
        EXPECT_EQ(fqz::pooled_table_stats().regions, after_one_pass.regions);
    }
    EXPECT_EQ(fqz::pooled_table_stats().regions, 0u);
    // And each stream alone on fresh tables.
    for (const auto& s : list) {
        auto r = decode_qualities(s.coded, s.reads->bases);
        ASSERT_TRUE(r.ok()) << s.what << ": " << error_text(r);
        EXPECT_TRUE(r->qualities == s.reads->qualities) << s.what;
        EXPECT_EQ(fqz::pooled_table_stats().regions, 0u) << s.what;
    }
}

// Idle regions are kept only for the decodes running now: never more than
// they may use together (what they hold counts), the largest kept when some
// must go, and all of them unmapped when the last decode ends or steps aside.
// Takes regions of these sizes (MiB), then gives them back in this order.
void use_regions(std::initializer_list<size_t> mib) {
    std::vector<fqz::PooledTable> held;
    for (size_t m : mib) {
        held.push_back(fqz::PooledTable::take(m << 20));
        EXPECT_TRUE(held.back().data());
    }
    for (auto& h : held) h = fqz::PooledTable();
}

std::pair<size_t, size_t> idle_mib() {
    const auto st = fqz::pooled_table_stats();
    return std::make_pair(st.regions, st.bytes >> 20);
}

using P = std::pair<size_t, size_t>;

// Waits (up to 10 s) until no region is idle and the pool's thread is gone.
bool pool_empties() {
    for (int i = 0; i < 1000; ++i) {
        const auto st = fqz::pooled_table_stats();
        if (st.regions == 0 && !st.purger) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(QualityTablePool, idle_regions_follow_the_running_decodes) {
    const KeepIdleFor none(0);
    {
        const QualityTableUse a(2);
        use_regions({1, 4, 16});
        EXPECT_EQ(idle_mib(), P(2, 20));  // the 1 MiB region went
        {
            const QualityTableUse b(3);  // a second call beside the first
            use_regions({1, 1, 1, 1, 1});  // the first two take the idle 4 and 16
            EXPECT_EQ(idle_mib(), P(5, 23));
            {
                // Regions held count against what may stay idle.
                fqz::PooledTable held = fqz::PooledTable::take(64u << 20);
                use_regions({1});
                EXPECT_EQ(idle_mib(), P(4, 22));
            }
            EXPECT_EQ(idle_mib(), P(5, 86));
            {
                const QualityTablesSetAside waiting;  // b waits for its consumer
                EXPECT_EQ(idle_mib(), P(2, 80));
                const QualityTablesSetAside again;  // nothing more to set aside
                EXPECT_EQ(idle_mib(), P(2, 80));
            }
            use_regions({1, 1, 1});
            EXPECT_EQ(idle_mib(), P(3, 81));
        }
        EXPECT_EQ(idle_mib(), P(2, 80));
    }
    EXPECT_EQ(idle_mib(), P(0, 0));
    use_regions({1});  // outside every decode: unmapped at once
    EXPECT_EQ(idle_mib(), P(0, 0));
    {
        const QualityTablesSetAside outside;  // no decode on this thread: no effect
        const QualityTableUse c(1);
        use_regions({1});
        EXPECT_EQ(idle_mib(), P(1, 1));
    }
    EXPECT_EQ(idle_mib(), P(0, 0));
    EXPECT_TRUE(fqz::pooled_tables_zero());
}

// After a decode ends its regions stay idle for the window: the next calls
// reuse them without mapping, a loop of calls does not pile up more than
// was held at once, and once the window has passed they are unmapped and
// the pool's thread is gone.
TEST(QualityTablePool, regions_kept_a_while_after_the_last_decode) {
    const KeepIdleFor window(300);
    {
        const QualityTableUse a(4);
        use_regions({16});
        use_regions({16});
        fqz::PooledTable held = fqz::PooledTable::take(16u << 20);
        use_regions({16});
    }
    EXPECT_EQ(idle_mib(), P(2, 32));  // two were held at once
    EXPECT_TRUE(fqz::pooled_table_stats().purger);
    const uint64_t maps = fqz::pooled_table_stats().maps;
    for (int call = 0; call < 1000; ++call) {
        const QualityTableUse b(4);
        use_regions({4, 16});
    }
    EXPECT_EQ(fqz::pooled_table_stats().maps, maps);  // every call found its tables
    EXPECT_EQ(idle_mib(), P(2, 32));
    EXPECT_TRUE(pool_empties());
    {
        const QualityTableUse c(1);
        use_regions({16});
    }
    EXPECT_EQ(fqz::pooled_table_stats().maps, maps + 1);  // mapped afresh once the window passed
    EXPECT_TRUE(pool_empties());
    EXPECT_TRUE(fqz::pooled_tables_zero());
}

// A child forked while regions are idle, or while another thread decodes
// (and may hold the pool's lock), keeps none of its parent's idle regions and
// decodes on tables of its own.
TEST(QualityTablePool, forked_child_starts_empty_and_decodes) {
    const KeepIdleFor window(5000);
    const auto list = streams();
    {
        const QualityTableUse use(2);
        decode_all(list, "before fork");
    }
    ASSERT_GT(fqz::pooled_table_stats().regions, 0u);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            const QualityTableUse use(1);
            (void)decode_qualities(list[0].coded, list[0].reads->bases);
        }
    });
    for (int i = 0; i < 5; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = fqz::pooled_table_stats().regions == 0 && !fqz::pooled_table_stats().purger ? 0 : 1;
            {
                const QualityTableUse use(1);
                for (const auto& s : list) {
                    auto r = decode_qualities(s.coded, s.reads->bases);
                    if (!r.ok() || r->qualities != s.reads->qualities) bad |= 2;
                }
            }
            if (fqz::pooled_table_stats().regions == 0) bad |= 4;  // kept for the window in the child too
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << i;
    }
    stop = true;
    busy.join();
}

// A stream that fails part-way (a damaged payload tail decodes a symbol past
// a 5-symbol alphabet) still gives its tables back clean, in one thread or
// many, and the undamaged stream then decodes correctly.
TEST(QualityTablePool, failed_streams_leave_tables_clean) {
    const QualityTableUse use(quality_regions_for(8));  // regions stay idle, to be checked
    const QualityColumns binned = test::bin_qualities(test::quality_columns(test::illumina_reads(300)), 4);
    QualityEncodeOptions opt;
    opt.alphabet = alphabet_of(binned, 5);
    opt.segments = 9;
    for (uint8_t mode : {3, 4, 5, 6}) {
        for (uint8_t variant : {1, 2}) {
            if (variant == 2 && mode < 5) continue;
            opt.chunk_variant = variant;
            test::QualityStreamInfo info;
            const auto good = test::encode_quality_stream(binned, mode, opt, &info);
            const size_t payload = good.size() - info.payload_offset;
            for (int threads : {1, 8}) {
                tbb::task_arena arena(threads);
                arena.execute([&] {
                    // The first damage (fill byte, start) that fails the decode.
                    bool failed = false;
                    for (uint8_t fill : {0x00, 0xFF, 0x5A}) {
                        for (size_t quarter : {3, 2}) {
                            auto bad = good;
                            std::fill(bad.begin() + static_cast<std::ptrdiff_t>(info.payload_offset +
                                                                                 payload * quarter / 4),
                                      bad.end(), fill);
                            const auto text = error_text(decode_qualities(bad, binned.bases));
                            EXPECT_TRUE(fqz::pooled_tables_zero()) << "mode " << int(mode) << " threads " << threads;
                            if (text == "malformed fqzcomp stream: decoded symbol outside alphabet") {
                                failed = true;
                                break;
                            }
                        }
                        if (failed) break;
                    }
                    EXPECT_TRUE(failed) << "mode " << int(mode) << " variant " << int(variant);
                    auto r = decode_qualities(good, binned.bases);
                    ASSERT_TRUE(r.ok()) << error_text(r);
                    EXPECT_TRUE(r->qualities == binned.qualities) << "mode " << int(mode) << " threads " << threads;
                });
            }
        }
    }
}

// A copy of a warmed model, reset after decoding a chunk, decodes the next
// chunk as a fresh copy would; copies of copies are refused.
TEST(QualityMixModel, reset_copy_decodes_like_fresh_copy) {
    const QualityTableUse use(2);
    const QualityColumns c = test::quality_columns(test::hiseq_reads(120));
    QualityEncodeOptions opt;
    opt.segments = 3;
    opt.warmup_reads = 40;
    test::QualityStreamInfo info;
    const auto coded = test::encode_quality_stream(c, 5, opt, &info);
    const auto q = identity_quantizers();
    const auto alphabet = alphabet_of(c, 0);
    const std::span<const uint32_t> lengths(c.lengths);
    uint64_t warm = 0;
    for (int i = 0; i < 40; ++i) warm += c.lengths[i];
    ASSERT_EQ(warm, info.warmup_length);
    const auto bounds = fqz::chunk_boundaries(lengths.subspan(40), c.qualities.size() - warm, 2);
    std::span<const uint8_t> payload(coded.data() + info.payload_offset, coded.size() - info.payload_offset);
    const std::span<const uint8_t> bases(c.bases);

    auto warmed = fqz::MixModel::create(static_cast<unsigned>(alphabet.size()));
    ASSERT_TRUE(warmed);
    std::vector<uint8_t> out(c.qualities.size());
    ASSERT_TRUE(fqz::mix_decode_reads(*warmed, lengths.first(40), payload.first(info.segment_lengths[0]),
                                      bases.first(warm), alphabet, q, std::span<uint8_t>(out).first(warm))
                    .ok());
    // Chunk j: reads 40 + bounds[j] .. 40 + bounds[j+1], segment j + 1.
    uint64_t seg_at = info.segment_lengths[0];
    uint64_t byte_at = warm;
    struct Chunk {
        std::span<const uint32_t> reads;
        std::span<const uint8_t> segment;
        uint64_t first_byte, bytes;
    };
    std::vector<Chunk> chunks;
    for (size_t j = 0; j < 2; ++j) {
        const auto reads = lengths.subspan(40 + bounds[j], bounds[j + 1] - bounds[j]);
        uint64_t bytes = 0;
        for (auto l : reads) bytes += l;
        chunks.push_back({reads, payload.subspan(seg_at, info.segment_lengths[j + 1]), byte_at, bytes});
        seg_at += info.segment_lengths[j + 1];
        byte_at += bytes;
    }
    auto decode_chunk = [&](fqz::MixModel& m, const Chunk& ch) {
        std::vector<uint8_t> dst(ch.bytes);
        EXPECT_TRUE(fqz::mix_decode_reads(m, ch.reads, ch.segment, bases.subspan(ch.first_byte, ch.bytes), alphabet,
                                          q, dst)
                        .ok());
        return dst;
    };
    auto expect = [&](const Chunk& ch) {
        return std::vector<uint8_t>(c.qualities.begin() + static_cast<std::ptrdiff_t>(ch.first_byte),
                                    c.qualities.begin() + static_cast<std::ptrdiff_t>(ch.first_byte + ch.bytes));
    };
    auto copy = warmed->clone();
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->clone());
    for (int round = 0; round < 2; ++round) {
        for (const auto& ch : chunks) {
            EXPECT_TRUE(decode_chunk(*copy, ch) == expect(ch)) << "round " << round;
            copy->reset_to(*warmed);
        }
    }
    copy.reset();
    warmed.reset();
    EXPECT_TRUE(fqz::pooled_tables_zero());
}

}  // namespace
}  // namespace zelk
