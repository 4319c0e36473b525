// Decode speed of the sequence codecs on real reads, one core.
//
// The committed read subsets are repeated to about 32 MB of bases, coded by
// the test encoders, then decoded several times; the best run is reported
// as MB of bases per second, with the coded size in bits per base. Times are
// the thread's CPU time, so that other work on a shared machine does not
// count against the decoder (it still competes for caches and memory).
// reflzma turns repeated reads into long matches, so it is also measured on
// one copy of the reads, decoded as many times as it takes to reach the size.
// "k=4" keeps every table in L1 and shows the arithmetic alone; the gap to
// k=11 is the cost of the order-k and hashed tables living in memory.
// Usage: bench_seq [megabases] [repeats] [filter]: only variants whose
// name contains the filter run (all by default).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/seq_encoders.h"

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::vector<std::string> build_reads(const std::vector<zelk::test::FastqRead>& src, uint64_t target) {
    std::vector<std::string> out;
    uint64_t total = 0;
    while (total < target)
        for (const auto& r : src) {
            out.push_back(r.sequence);
            total += r.sequence.size();
            if (total >= target) break;
        }
    return out;
}

double best_seconds(int repeats, const std::function<bool()>& run) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = thread_seconds();
        if (!run()) {
            std::fprintf(stderr, "decode failed\n");
            std::exit(1);
        }
        best = std::min(best, thread_seconds() - t0);
    }
    return best;
}

void report(const char* data, const char* codec, uint64_t bases, size_t coded, double secs) {
    std::printf("%-10s %-28s %8.1f MB  %6.3f bits/base  %8.1f MB/s\n", data, codec, bases / 1e6, coded * 8.0 / bases,
                bases / 1e6 / secs);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t target = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32) * 1000000ull;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string filter = argc > 3 ? argv[3] : "";
    auto wanted = [&](const std::string& name) { return name.find(filter) != std::string::npos; };

    struct Set {
        const char* name;
        std::vector<zelk::test::FastqRead> reads;
    };
    std::vector<Set> sets;
    sets.push_back({"illumina", zelk::test::illumina_reads()});
    sets.push_back({"nanopore", zelk::test::nanopore_reads()});

    for (const auto& set : sets) {
        const auto reads = build_reads(set.reads, target);
        uint64_t bases = 0;
        for (const auto& r : reads) bases += r.size();

        struct Variant {
            const char* name;
            zelk::test::CmOptions opt;
        };
        const Variant variants[] = {
            {"cm k=11 plain", {11, 0, 0}},
            {"cm k=11 hashed t=20 h=22", {11, 20, 22}},
            {"cm k=4 (tables in L1)", {4, 0, 0}},
        };
        for (const auto& v : variants) {
            if (!wanted(v.name)) continue;
            const auto stream = zelk::test::encode_nucleotide_cm(reads, v.opt);
            const double secs = best_seconds(repeats, [&] { return zelk::decode_nucleotide_cm(stream).ok(); });
            report(set.name, v.name, bases, stream.size(), secs);
        }

        if (wanted("reflzma (repeated reads)")) {
            // As asked of every codec here; the repeats become long matches,
            // so this mostly measures the match copy.
            const auto payload = zelk::test::encode_reflzma_container(reads);
            const double secs = best_seconds(repeats, [&] { return zelk::decode_reflzma_container(payload).ok(); });
            report(set.name, "reflzma (repeated reads)", bases, payload.size(), secs);
        }
        if (!wanted("reflzma (one copy)")) continue;
        // reflzma on one copy of the reads (repeats would turn it into a copy
        // loop), decoded as many times as it takes to reach the target.
        std::vector<std::string> single(set.reads.size());
        uint64_t single_bases = 0;
        for (size_t i = 0; i < set.reads.size(); ++i) {
            single[i] = set.reads[i].sequence;
            single_bases += single[i].size();
        }
        const auto payload = zelk::test::encode_reflzma_container(single);
        const int loops = static_cast<int>(std::max<uint64_t>(1, target / single_bases));
        const double secs = best_seconds(repeats, [&] {
            for (int i = 0; i < loops; ++i)
                if (!zelk::decode_reflzma_container(payload).ok()) return false;
            return true;
        });
        report(set.name, "reflzma (one copy)", single_bases * loops, payload.size() * loops, secs);
    }
    return 0;
}
