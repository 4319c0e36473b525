// Decode speed of the long-read codecs on real nanopore reads, one core.
//
// Overlap codec (mode 1): every read aligned against references built from
// mutated copies of the reads (6% edits), references carried in the payload.
// Tile codec: the reads stored literally, followed by mutated copies of each
// that are tiled from them (either strand). Each payload is decoded several
// times through the sequence dispatch; the best run is reported as MB of
// bases per second (thread CPU time) with the coded size in bits per base.
// Usage: bench_lroverlap [repeats]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "seq/sequence.h"
#include "support/fastq.h"
#include "support/lroverlap_encoders.h"

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void run(const char* name, const std::vector<uint8_t>& stream, uint64_t bases, int repeats) {
    double best = 1e30;
    for (int k = 0; k < repeats; ++k) {
        const double t0 = thread_seconds();
        auto r = zelk::decode_sequence_stream(stream, nullptr);
        const double t = thread_seconds() - t0;
        if (!r.ok() || r->bases.size() != bases) {
            std::fprintf(stderr, "%s: decode failed\n", name);
            std::exit(1);
        }
        best = std::min(best, t);
    }
    std::printf("%-22s %8.1f MB bases/s   %.3f bits/base   (%llu bases)\n", name, bases / best / 1e6,
                stream.size() * 8.0 / bases, static_cast<unsigned long long>(bases));
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<std::string> reads;
    for (const auto& r : zelk::test::nanopore_reads()) reads.push_back(r.sequence);
    std::mt19937_64 rng(1);

    {
        std::vector<std::string> refs(8);
        std::vector<zelk::test::LroPlacement> placements(reads.size());
        uint64_t bases = 0;
        for (size_t i = 0; i < reads.size(); ++i) {
            const uint32_t ref = i % refs.size();
            const bool reverse = i % 3 == 0;
            placements[i] = {true, ref, refs[ref].size(), reverse, -1};
            refs[ref] += zelk::test::mutate_bases(reverse ? zelk::test::revcomp(reads[i]) : reads[i], 0.06, rng);
            bases += reads[i].size();
        }
        auto stream = zelk::test::encode_lro(1, reads, refs, placements);
        stream.insert(stream.begin(), 1);
        run("overlap (mode 1)", stream, bases, repeats);
    }
    {
        std::vector<std::string> all = reads;
        std::vector<std::vector<zelk::test::TileSegment>> plans(reads.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            const bool reverse = i % 2 == 1;
            const std::string src = reverse ? zelk::test::revcomp(reads[i]) : reads[i];
            const std::string copy = zelk::test::mutate_bases(src, 0.06, rng);
            plans.push_back({{reads.size(), copy.size(), reverse, 0, {}}});
            all.push_back(copy);
        }
        uint64_t bases = 0;
        for (const auto& r : all) bases += r.size();
        auto stream = zelk::test::encode_lrt(all, plans);
        stream.insert(stream.begin(), 4);
        run("tile (half copies)", stream, bases, repeats);
    }
    return 0;
}
