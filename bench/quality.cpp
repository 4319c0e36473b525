// Quality decode speed: MB of decoded qualities per second for every mode on
// real reads (repeated to a block of tens of MB), and for the chunked modes
// the speed-up of a 100,000-read block with 1, 2, 4 and 8 threads.
//
// Usage: bench_quality [MB per block, default 24]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fqzcomp/quality.h"
#include "support/fastq.h"
#include "support/quality_encoders.h"

using namespace zelk;
using test::QualityColumns;

namespace {

// Repeats the reads until the block holds at least `bytes` qualities (or
// exactly `reads` reads when given).
QualityColumns repeat(const QualityColumns& src, uint64_t bytes, uint64_t reads = 0) {
    // Builds the block by copying whole reads from `src` in order; a non-zero `reads` counts
    // reads, otherwise the loop stops once the qualities reach `bytes`, so the last read may go
    // past it.
    QualityColumns out;
    size_t i = 0, at = 0;
    while (reads ? out.lengths.size() < reads : out.qualities.size() < bytes) {
        const uint32_t len = src.lengths[i];
        out.lengths.push_back(len);
        // `at` is the read's offset in the concatenated qualities, and the bases use the same
        // offset, so both columns stay aligned read by read.
        out.qualities.insert(out.qualities.end(), src.qualities.begin() + at, src.qualities.begin() + at + len);
        out.bases.insert(out.bases.end(), src.bases.begin() + at, src.bases.begin() + at + len);
        at += len;
        // After the last source read, both the read index and the offset go back to zero and the
        // reads repeat from the start.
        if (++i == src.lengths.size()) i = at = 0;
    }
    return out;
}

// Best of `runs` decodes, in seconds, inside an arena of `threads`.
double time_decode(const std::vector<uint8_t>& coded, const QualityColumns& c, uint8_t mode, int threads,
                   int runs) {
    // The arena caps how many worker threads the decode inside `execute` may use; one arena serves
    // all runs.
    tbb::task_arena arena(threads);
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        arena.execute([&] {
            // Mode 0 is given an empty bases span; every other mode decodes with the block's
            // bases.
            auto r = decode_qualities(coded, mode == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(c.bases));
            ok = r.ok() && r->qualities.size() == c.qualities.size();
            // Only the first run compares the full content, and that comparison falls inside its
            // timed span; later runs check only the size.
            if (ok && i == 0) ok = r->qualities == c.qualities;
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            std::fprintf(stderr, "decode failed (mode %d)\n", mode);
            // Any failed or wrong decode ends the whole program, so no row is printed with a bad
            // time.
            std::exit(1);
        }
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // "profile SET MODE VARIANT THREADS": decode one chunked configuration
    // ten times (for a profiler).
    const bool profile = argc > 1 && std::string(argv[1]) == "profile";
    // Without "profile", the first argument is the block size in MB; with it, the MB size stays at
    // the default.
    const double mb = argc > 1 && !profile ? std::atof(argv[1]) : 24.0;
    // For example, 24 MB gives a block of 24,000,000 quality bytes.
    const uint64_t block = static_cast<uint64_t>(mb * 1e6);

    struct Set {
        const char* name;
        QualityColumns reads;
    };
    const QualityColumns illumina = test::quality_columns(test::illumina_reads());
    std::vector<Set> sets = {
        {"illumina (HiSeq X, 8 values)", illumina},
        {"illumina binned to 4", test::bin_qualities(illumina, 4)},
        {"hiseq 2500 (41 values)", test::quality_columns(test::hiseq_reads())},
        {"nanopore (46 values)", test::quality_columns(test::nanopore_reads())},
    };

    // Profile needs exactly four values after it: a set index into `sets`, the mode, the chunk
    // variant and the thread count.
    if (profile && argc == 6) {
        const auto& s = sets[std::atoi(argv[2])];
        // Zero bytes with 100,000 reads gives exactly 100,000 reads, whatever their lengths.
        const QualityColumns c = repeat(s.reads, 0, 100000);
        test::QualityEncodeOptions opt;
        opt.segments = 65;
        opt.warmup_reads = 2000;
        opt.chunk_variant = static_cast<uint8_t>(std::atoi(argv[4]));
        const uint8_t mode = static_cast<uint8_t>(std::atoi(argv[3]));
        const auto coded = test::encode_quality_stream(c, mode, opt);
        // This clock spans all ten decodes, so "all" adds arena setup and the first run's
        // comparison to the ten runs.
        const auto t0 = std::chrono::steady_clock::now();
        const double t = time_decode(coded, c, mode, std::atoi(argv[5]), 10);
        std::printf("%s mode %d: best %.3fs, all %.3fs\n", s.name, mode, t,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        return 0;
    }

    std::printf("Single-thread decode speed, MB of qualities per second (block ~%.0f MB)\n", mb);
    std::printf("%-30s %8s %8s %8s %8s %8s %8s\n", "data", "mode0", "mode1", "mode3", "mode4", "mode5a", "mode6f");
    for (const auto& s : sets) {
        const QualityColumns c = repeat(s.reads, block);
        std::printf("%-30s", s.name);
        std::fflush(stdout);
        // Each pair is a mode and its chunk variant; the heading names mode 5 with variant 1 as
        // "5a" and mode 6 with variant 2 as "6f".
        const std::pair<uint8_t, uint8_t> modes[] = {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}};
        for (auto [mode, variant] : modes) {
            test::QualityEncodeOptions opt;
            opt.segments = 9;
            opt.chunk_variant = variant;
            const auto coded = test::encode_quality_stream(c, mode, opt);
            const double t = time_decode(coded, c, mode, 1, 3);
            // Bytes of qualities per second in millions: 24,000,000 bytes decoded in 0.2 s prints
            // 120.0.
            std::printf(" %8.1f", c.qualities.size() / t / 1e6);
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    std::printf("\nChunked modes, 100,000-read block, warmup 2%% of reads, 64 chunks: seconds and speed-up\n");
    std::printf("%-30s %-14s %9s %9s %9s %9s\n", "data", "mode", "1 thr", "2 thr", "4 thr", "8 thr");
    for (const auto& s : sets) {
        // Nanopore reads are long, so a 100,000-read block of them is skipped here.
        if (std::string(s.name).find("nanopore") != std::string::npos) continue;  // 100k long reads: too big
        const QualityColumns c = repeat(s.reads, 0, 100000);
        for (auto [mode, variant] : {std::pair<uint8_t, uint8_t>{5, 1}, {5, 2}, {6, 1}, {6, 2}}) {
            test::QualityEncodeOptions opt;
            opt.segments = 65;
            opt.warmup_reads = 2000;
            opt.chunk_variant = variant;
            const auto coded = test::encode_quality_stream(c, mode, opt);
            char label[32];
            std::snprintf(label, sizeof label, "%d %s", mode, variant == 1 ? "adaptive" : "frozen");
            std::printf("%-30s %-14s", s.name, label);
            double base = 0;
            for (int threads : {1, 2, 4, 8}) {
                const double t = time_decode(coded, c, mode, threads, 3);
                // The single-thread time is the base of each speed-up: 0.800 s against 0.200 s
                // with four threads prints 4.0x.
                if (threads == 1) base = t;
                // The spaces after the one-thread time stand in for the speed-up column that it
                // lacks, keeping the columns aligned.
                std::printf(" %5.3fs%s", t, threads == 1 ? "   " : "");
                if (threads > 1) std::printf(" %4.1fx", base / t);
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
    return 0;
}
