// Whole-archive decode throughput per quality mode, as a user decodes: the
// core decode_archive writing FASTQ to /dev/null, best of --repeat runs.
//
// Read sets (real or simulated reads, each repeated to --reads reads; copies
// get their names perturbed so that names do not simply repeat):
//   hiseq2500  real HiSeq 2500 reads (seqkit-examples reads_1/reads_2), 31 quality values
//   hiseq2000  art_illumina HS20 simulation on E. coli (when art_illumina and
//              the bowtie-examples genome are available), 38 quality values
//   hiseqx     real HiSeq X reads (seqkit-examples Illimina1.8), binned, 8 values
// For every set, quality mode (--modes, default 0,1,3,4,5,6) and block size
// (--block-reads, default 1000,10000) it builds one archive with the test
// writer, cached under --dir (default /tmp/zelk_qbench_cache; --rebuild
// rewrites them), then times the decode with each of --threads (default 1,8).
// Calls after the first reuse the model tables the previous one left idle.
// Prints one line per decode and a Markdown table at the end.
//
//   bench_quality_archive [--sets a,b] [--modes 0,1,3] [--block-reads 1000,10000] [--threads 1,8]
//                         [--reads N] [--repeat R] [--dir D] [--rebuild] [--seqkit DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/pipeline/decode.h"
#include "bench_common.h"
#include "fqzcomp/quality_internal.h"
#include "support/archive_builder.h"
#include "support/fastq.h"

namespace {

using Clock = std::chrono::steady_clock;

using zelk::bench::FileInput;
using zelk::bench::file_size;
using zelk::bench::perturb_name;

class NullOutput final : public zelk::OutputStream {
public:
    zelk::ArchiveResult<zelk::Unit> write(const uint8_t*, size_t n) override {
        bytes += n;
        return zelk::Unit{};
    }
    uint64_t bytes = 0;
};

void wait_for_idle_tables_unmapped() {
    for (int i = 0; i < 500; ++i) {
        const auto st = zelk::fqz::pooled_table_stats();
        if (st.regions == 0 && !st.purger) return;
        usleep(10000);
    }
}

bool exists(const std::string& path) { return file_size(path) > 0; }

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// The source FASTQ files of a set (empty when they cannot be had).
std::vector<std::string> set_sources(const std::string& set, const std::string& seqkit, const std::string& dir) {
    if (set == "hiseq2500") {
        if (exists(seqkit + "/reads_1.fq.gz")) return {seqkit + "/reads_1.fq.gz", seqkit + "/reads_2.fq.gz"};
        return {zelk::test::data_path("hiseq2500_1k.fq.gz")};
    }
    if (set == "hiseqx") {
        if (exists(seqkit + "/Illimina1.8.fq.gz")) return {seqkit + "/Illimina1.8.fq.gz"};
        return {zelk::test::data_path("illumina_2k.fq.gz")};
    }
    if (set == "hiseq2000") {
        const std::string fq = dir + "/hs20.fq";
        if (exists(fq)) return {fq};
        // A genome for art_illumina: E. coli from Debian's bowtie-examples.
        const std::string cmd =
            "set -e; cd '" + dir + "'; command -v art_illumina >/dev/null; "
            "if [ ! -s ecoli.fa ]; then mkdir -p deb; cd deb; apt-get download bowtie-examples >/dev/null 2>&1; "
            "dpkg-deb -x bowtie-examples_*.deb x; cd ..; "
            "zcat deb/x/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz > ecoli.fa; fi; "
            "art_illumina -ss HS20 -i ecoli.fa -l 100 -c 300000 -s 35 -na -rs 42 -o hs20 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0 && exists(fq)) return {fq};
        std::fprintf(stderr, "hiseq2000: art_illumina or the E. coli genome unavailable, set skipped\n");
        return {};
    }
    std::fprintf(stderr, "unknown set %s\n", set.c_str());
    return {};
}

std::vector<zelk::test::FastqRead> load_set(const std::vector<std::string>& files, uint64_t want) {
    std::vector<zelk::test::FastqRead> base;
    for (const auto& f : files) {
        auto r = zelk::test::load_fastq(f);
        base.insert(base.end(), r.begin(), r.end());
    }
    std::vector<zelk::test::FastqRead> reads;
    reads.reserve(want);
    for (uint64_t copy = 0; reads.size() < want && !base.empty(); ++copy) {
        for (const auto& r : base) {
            if (reads.size() == want) break;
            reads.push_back(r);
            if (copy > 0) reads.back().name = perturb_name(r.name, copy * 7919);
        }
    }
    return reads;
}

double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double sys_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

long max_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            v = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

long current_rss_mib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024 : -1;
}

// "1 / 8 thr" for the table's headings.
std::string join_threads(const std::vector<std::string>& threads) {
    std::string s;
    for (const auto& t : threads) s += (s.empty() ? "" : " / ") + t;
    return s + " thr";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sets = {"hiseq2500", "hiseq2000", "hiseqx"};
    std::vector<std::string> modes = {"0", "1", "3", "4", "5", "6"};
    std::vector<std::string> block_sizes = {"1000", "10000"};
    std::vector<std::string> thread_counts = {"1", "8"};
    uint64_t want_reads = 160000;
    int repeat = 3;
    bool rebuild = false;
    std::string dir = "/tmp/zelk_qbench_cache";
    std::string seqkit = "/work/realdata/x/usr/share/doc/seqkit-examples/tests";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rebuild") {
            rebuild = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (a == "--sets") sets = split(v);
        else if (a == "--modes") modes = split(v);
        else if (a == "--block-reads") block_sizes = split(v);
        else if (a == "--threads") thread_counts = split(v);
        else if (a == "--reads") want_reads = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--repeat") repeat = std::max(1, std::atoi(v.c_str()));
        else if (a == "--dir") dir = v;
        else if (a == "--seqkit") seqkit = v;
    }
    ::mkdir(dir.c_str(), 0755);
    std::printf("%u processors available, %llu reads per set, best of %d\n", zelk::available_processors(),
                static_cast<unsigned long long>(want_reads), repeat);

    // MB/s by (set, block size, mode, threads).
    std::map<std::string, double> speed;
    // Resident memory of a call beyond what the process held before it: its
    // peak and what is left when it returns (MiB), by the same key.
    std::map<std::string, long> peak_mib, after_mib;
    for (const auto& set : sets) {
        std::vector<zelk::test::FastqRead> reads;  // loaded only when an archive is built
        const auto sources = set_sources(set, seqkit, dir);
        if (sources.empty()) continue;
        for (const auto& bs : block_sizes) {
            for (const auto& mode : modes) {
                const std::string zlk =
                    dir + "/" + set + "_" + std::to_string(want_reads) + "_b" + bs + "_m" + mode + ".zlk";
                if (rebuild || !exists(zlk)) {
                    if (reads.empty()) reads = load_set(sources, want_reads);
                    zelk::test::ArchiveOptions opts;
                    opts.reads_per_block = std::strtoull(bs.c_str(), nullptr, 10);
                    opts.quality_mode = static_cast<uint8_t>(std::atoi(mode.c_str()));
                    auto t0 = Clock::now();
                    auto built = zelk::test::build_archive(reads, opts);
                    FILE* f = std::fopen(zlk.c_str(), "wb");
                    if (!f || std::fwrite(built.bytes.data(), 1, built.bytes.size(), f) != built.bytes.size()) {
                        std::fprintf(stderr, "cannot write %s\n", zlk.c_str());
                        return 1;
                    }
                    std::fclose(f);
                    std::fprintf(stderr, "built %s: %.1f MB in %.1f s\n", zlk.c_str(), built.bytes.size() / 1e6,
                                 std::chrono::duration<double>(Clock::now() - t0).count());
                }
                for (const auto& th : thread_counts) {
                    double best = 1e30;
                    double best_sys = 0;
                    uint64_t out_bytes = 0;
                    long peak_kib = 0, after_kib = 0;
                    const long first_before_kib = status_kib("VmRSS");
                    for (int r = 0; r < repeat; ++r) {
                        FileInput in(zlk);
                        NullOutput out;
                        zelk::DecodeOptions o;
                        o.threads = std::strtoull(th.c_str(), nullptr, 10);
                        const double sys0 = sys_seconds();
                        const long before_kib = status_kib("VmRSS");
                        reset_peak_rss();
                        auto t0 = Clock::now();
                        auto res = zelk::decode_archive(in, o, out);
                        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                        // What the call needed beyond what the process held before it.
                        peak_kib = std::max(peak_kib, status_kib("VmHWM") - before_kib);
                        if (!res.ok()) {
                            std::fprintf(stderr, "%s: decode failed: %s\n", zlk.c_str(),
                                         res.error().to_string().c_str());
                            return 1;
                        }
                        if (s < best) {
                            best = s;
                            best_sys = sys_seconds() - sys0;
                        }
                        out_bytes = out.bytes;
                    }
                    // What the calls left behind once the pool has unmapped the
                    // tables they left idle (a second after the last one).
                    wait_for_idle_tables_unmapped();
                    after_kib = status_kib("VmRSS") - first_before_kib;
                    const double mbs = out_bytes / 1e6 / best;
                    speed[set + "|" + bs + "|" + mode + "|" + th] = mbs;
                    peak_mib[set + "|" + bs + "|" + mode + "|" + th] = peak_kib / 1024;
                    after_mib[set + "|" + bs + "|" + mode + "|" + th] = after_kib / 1024;
                    std::printf("%-10s %6s reads/block  mode %s  %2s thread%s %8.3f s %8.1f MB/s  (system %.2f s, "
                                "call peak +%ld MiB, after +%ld MiB, rss %ld MiB)\n",
                                set.c_str(), bs.c_str(), mode.c_str(), th.c_str(), th == "1" ? " " : "s", best, mbs,
                                best_sys, peak_kib / 1024, after_kib / 1024, current_rss_mib());
                    std::fflush(stdout);
                }
            }
        }
    }
    const auto pool = zelk::fqz::pooled_table_stats();
    std::printf("\npeak rss %ld MiB, rss now %ld MiB, process cpu %.1f s; between calls the quality table pool "
                "keeps %zu regions, %.0f MiB mapped\n",
                max_rss_mib(), current_rss_mib(), cpu_seconds(RUSAGE_SELF), pool.regions, pool.bytes / 1048576.0);
    zelk::fqz::release_pooled_tables();
    std::printf("rss after releasing them %ld MiB\n\n", current_rss_mib());

    // Markdown: one row per set, block size and mode.
    std::printf("| reads | reads/block | mode |");
    for (const auto& th : thread_counts) std::printf(" %s thr MB/s |", th.c_str());
    if (thread_counts.size() > 1) std::printf(" %s/%s |", thread_counts.back().c_str(), thread_counts.front().c_str());
    std::printf(" vs mode 1 (1 thr) | peak MiB (%s) | after MiB (%s) |\n|---|---|---|", join_threads(thread_counts).c_str(),
                join_threads(thread_counts).c_str());
    for (size_t i = 0; i < thread_counts.size() + (thread_counts.size() > 1) + 3; ++i) std::printf("---|");
    std::printf("\n");
    for (const auto& set : sets) {
        for (const auto& bs : block_sizes) {
            for (const auto& mode : modes) {
                const std::string key = set + "|" + bs + "|" + mode + "|";
                if (!speed.count(key + thread_counts.front())) continue;
                std::printf("| %s | %s | %s |", set.c_str(), bs.c_str(), mode.c_str());
                for (const auto& th : thread_counts) std::printf(" %.1f |", speed[key + th]);
                if (thread_counts.size() > 1)
                    std::printf(" %.1fx |", speed[key + thread_counts.back()] / speed[key + thread_counts.front()]);
                const std::string m1 = set + "|" + bs + "|1|" + thread_counts.front();
                if (speed.count(m1)) std::printf(" %.2fx |", speed[key + thread_counts.front()] / speed[m1]);
                else std::printf(" - |");
                for (const auto* m : {&peak_mib, &after_mib}) {
                    std::string cell;
                    for (const auto& th : thread_counts) cell += (cell.empty() ? "" : " / ") + std::to_string(m->at(key + th));
                    std::printf(" %s |", cell.c_str());
                }
                std::printf("\n");
            }
        }
    }
    return 0;
}
