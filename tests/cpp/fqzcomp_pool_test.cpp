// Pooled model tables: a stream decodes the same on tables that earlier
// streams of other modes, alphabets and lengths used (and failed on) as on
// freshly mapped ones, and every region goes back to the pool all zero.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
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
    auto list = streams();
    {
        const KeepIdleFor window(60000);
        tbb::task_arena one(1);  // chunks one after another: the same regions each pass
        one.execute([&] { decode_all(list, "forward"); });
        const auto after_one_pass = fqz::pooled_table_stats();
        EXPECT_GT(after_one_pass.regions, 0u);
        std::reverse(list.begin(), list.end());
        one.execute([&] { decode_all(list, "reverse"); });
        // Later passes reuse the regions; they do not pile up.
        EXPECT_EQ(fqz::pooled_table_stats().regions, after_one_pass.regions);
        EXPECT_EQ(fqz::pooled_table_stats().maps, after_one_pass.maps);
        decode_all(list, "threaded");
    }
    // And each stream alone on fresh tables.
    const KeepIdleFor none(0);
    for (const auto& s : list) {
        auto r = decode_qualities(s.coded, s.reads->bases);
        ASSERT_TRUE(r.ok()) << s.what << ": " << error_text(r);
        EXPECT_TRUE(r->qualities == s.reads->qualities) << s.what;
        EXPECT_EQ(fqz::pooled_table_stats().regions, 0u) << s.what;
        EXPECT_EQ(fqz::pooled_table_stats().lent, 0u) << s.what;
    }
}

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

// Pages of [p, p + bytes) resident in this process.
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t resident_pages(const void* p, size_t bytes) {
    const size_t page = page_size();
    std::vector<unsigned char> vec((bytes + page - 1) / page);
    if (mincore(const_cast<void*>(p), bytes, vec.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (const unsigned char v : vec) n += v & 1;
    return n;
}

// Gives back regions of these sizes (MiB) every 10 ms for `ms`, as a running
// decode does from stream to stream.
void keep_decoding(std::initializer_list<size_t> mib, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        use_regions(mib);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A region given back stays idle for the window after its last use: the next
// calls reuse it without mapping, a loop of calls piles up no more than was
// held at once, a running decode keeps what it cycles through and no more
// (not the regions of calls that have returned, whatever their size), and
// once nothing is used the pool unmaps everything and its thread ends.
TEST(QualityTablePool, idle_regions_last_a_window_after_their_last_use) {
    const KeepIdleFor window(300);
    use_regions({16});
    use_regions({16});
    {
        fqz::PooledTable held = fqz::PooledTable::take(16u << 20);
        use_regions({16});
    }
    EXPECT_EQ(idle_mib(), P(2, 32));  // two were held at once
    EXPECT_TRUE(fqz::pooled_table_stats().purger);
    const uint64_t maps = fqz::pooled_table_stats().maps;
    for (int call = 0; call < 1000; ++call) use_regions({4, 16});
    EXPECT_EQ(fqz::pooled_table_stats().maps, maps);  // every call found its tables
    EXPECT_EQ(idle_mib(), P(2, 32));
    EXPECT_TRUE(pool_empties());
    use_regions({16});
    EXPECT_EQ(fqz::pooled_table_stats().maps, maps + 1);  // mapped afresh once the window passed

    // Calls that held larger regions, and more of them at once, return while
    // a decode keeps using one 16 MiB region.
    use_regions({64, 64, 16, 16, 16});
    keep_decoding({16}, 700);
    EXPECT_EQ(idle_mib(), P(1, 16));
    EXPECT_TRUE(pool_empties());
    EXPECT_EQ(fqz::pooled_table_stats().lent, 0u);
    EXPECT_TRUE(fqz::pooled_tables_zero());
}

// A size with no room left for the huge-page alignment is refused as a
// failed mapping is, never mapped short of its stated capacity; the pool
// maps nothing for it and lends nothing.
TEST(QualityTablePool, sizes_next_to_the_largest_are_refused) {
    for (const size_t bytes : {SIZE_MAX, SIZE_MAX - 4095, SIZE_MAX - (size_t{2} << 20) + 1}) {
        EXPECT_EQ(fqz::ZeroedTable(bytes, true).data(), nullptr) << bytes;
        const uint64_t maps = fqz::pooled_table_stats().maps;
        const fqz::PooledTable t = fqz::PooledTable::take(bytes);
        EXPECT_EQ(t.data(), nullptr) << bytes;
        EXPECT_EQ(fqz::pooled_table_stats().maps, maps);
    }
    EXPECT_EQ(fqz::pooled_table_stats().lent, 0u);
}

bool all_bytes(const fqz::PooledTable& t, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(t.data());
    return std::all_of(b, b + t.capacity(), [&](uint8_t x) { return x == value; });
}

// A child forked while regions are idle, and while another thread decodes
// and holds a region (as when the fork's wait for the thread pool gives up),
// keeps the tables of the forking thread's decodes, including a copy that
// another thread made for them, and no page of the rest; it decodes on
// tables of its own.
TEST(QualityTablePool, forked_child_keeps_only_the_forking_threads_tables) {
    const KeepIdleFor window(5000);
    const auto list = streams();
    decode_all(list, "before fork");
    ASSERT_GT(fqz::pooled_table_stats().regions, 0u);
    fqz::PooledTable mine = fqz::PooledTable::take(32u << 20);
    ASSERT_TRUE(mine.data());
    std::memset(mine.data(), 0x5A, mine.capacity());
    fqz::PooledTable copy;
    const void* other = nullptr;
    size_t other_bytes = 0;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        fqz::PooledTable held = fqz::PooledTable::take(64u << 20);
        std::memset(held.data(), 0xAB, held.capacity());
        other = held.data();
        other_bytes = held.capacity();
        copy = fqz::PooledTable::take(8u << 20, &mine);
        std::memset(copy.data(), 0x33, copy.capacity());
        ready = 1;
        while (!stop.load()) (void)decode_qualities(list[0].coded, list[0].reads->bases);
        std::memset(held.data(), 0, held.capacity());
    });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = fqz::pooled_table_stats().regions == 0 && !fqz::pooled_table_stats().purger ? 0 : 1;
            if (resident_pages(other, other_bytes) != 0) bad |= 2;
            if (!all_bytes(mine, 0x5A) || !all_bytes(copy, 0x33)) bad |= 4;
            for (const auto& s : list) {
                auto r = decode_qualities(s.coded, s.reads->bases);
                if (!r.ok() || r->qualities != s.reads->qualities) bad |= 8;
            }
            if (fqz::pooled_table_stats().regions == 0) bad |= 16;  // kept for the window in the child too
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << i;
    }
    EXPECT_GT(resident_pages(other, other_bytes), 0u);  // the parent's own pages are untouched
    stop = true;
    busy.join();
    std::memset(mine.data(), 0, mine.capacity());
    std::memset(copy.data(), 0, copy.capacity());
}

// A stream that fails part-way (a damaged payload tail decodes a symbol past
// a 5-symbol alphabet) still gives its tables back clean, in one thread or
// many, and the undamaged stream then decodes correctly.
TEST(QualityTablePool, failed_streams_leave_tables_clean) {
    const KeepIdleFor window(60000);  // regions stay idle, to be checked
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
