// Whole-archive decompression throughput, beside gzip -dc and zstd -dc.
//
// Builds a real-ish Illumina FASTQ of at least --mb megabytes (default 200):
// the committed HiSeq X reads' names (perturbed per copy: the copy number
// moves a coordinate) and qualities, repeated, with bases sampled from both
// strands of a random genome of --genome-mb megabases (default 20) with 0.5%
// substitutions and the real reads' N positions, so that neither the bases
// nor whole records simply repeat. Writes it, gzip -6 and zstd -3 copies
// and a test-builder archive under --dir (default /tmp/zelk_bench), then
// times, best of --repeat runs (default 3), each decoder writing the FASTQ
// text to /dev/null:
//   decode_archive with 1, 2, 4 and 8 threads, gzip -dc, zstd -dc.
// --reuse skips the generation when the files are already there.
// Reports MB/s of FASTQ output (1 MB = 10^6 bytes) and compression ratios.
//
// --only T times just the decode with T threads; --out F writes its FASTQ to
// F instead of /dev/null (to compare with bench.fq).
//   bench_decompress [--reuse] [--only T] [--out F] [--mb N] [--dir D] [--repeat R] [--block-reads N] [--quality-mode M] [--cm-order K] [--genome-mb G]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/pipeline/decode.h"
#include "bench_common.h"
#include "support/archive_builder.h"
#include "support/fastq.h"

namespace {

using Clock = std::chrono::steady_clock;

using zelk::bench::FileInput;
using zelk::bench::file_size;
using zelk::bench::perturb_name;

class FileOutput final : public zelk::OutputStream {
public:
    explicit FileOutput(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~FileOutput() override {
        if (fd_ >= 0) ::close(fd_);
    }
    zelk::ArchiveResult<zelk::Unit> write(const uint8_t* src, size_t n) override {
        while (n > 0) {
            ssize_t w = ::write(fd_, src, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return zelk::make_err(zelk::ArchiveError(zelk::IoError::from_errno(errno)));
            }
            src += w;
            n -= static_cast<size_t>(w);
        }
        return zelk::Unit{};
    }

private:
    int fd_;
};

bool write_file(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

double time_command(const std::string& cmd, int repeat) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mb = 200;
    std::string dir = "/tmp/zelk_bench";
    int repeat = 3;
    size_t block_reads = 10000;
    int quality_mode = 1;
    uint64_t genome_mb = 20;
    unsigned cm_order = 11;
    bool reuse = false;
    uint64_t only_threads = 0;  // --only T: just that decode, no baselines
    std::string out_path = "/dev/null";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--reuse") {
            reuse = true;
            continue;
        }
        if (i + 1 >= argc) break;
        std::string a = argv[i++];
        if (a == "--mb") mb = std::strtoull(argv[i], nullptr, 10);
        else if (a == "--dir") dir = argv[i];
        else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i]));
        else if (a == "--block-reads") block_reads = std::strtoull(argv[i], nullptr, 10);
        else if (a == "--quality-mode") quality_mode = std::atoi(argv[i]);
        else if (a == "--cm-order") cm_order = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
        else if (a == "--only") only_threads = std::strtoull(argv[i], nullptr, 10);
        else if (a == "--out") out_path = argv[i];
        else if (a == "--genome-mb") genome_mb = std::max<uint64_t>(1, std::strtoull(argv[i], nullptr, 10));
    }
    ::mkdir(dir.c_str(), 0755);
    const std::string fq = dir + "/bench.fq";
    const std::string gz = fq + ".gz";
    const std::string zst = fq + ".zst";
    const std::string zlk = dir + "/bench.zlk";

    // Writes the FASTQ, its gzip and zstd copies and the archive; returns the
    // FASTQ size (0 on failure).
    auto generate = [&]() -> uint64_t {
        const bool have_zstd = std::system("command -v zstd >/dev/null 2>&1") == 0;
        // Input: real names and qualities, bases sampled from a random genome.
        const std::vector<zelk::test::FastqRead> base = zelk::test::illumina_reads();
        std::vector<zelk::test::FastqRead> reads;
        std::mt19937_64 rng(42);
        const char acgt[] = "ACGT";
        std::string genome(genome_mb * 1000000ull, 'A');
        for (char& c : genome) c = acgt[rng() & 3];
        uint64_t bytes = 0;
        for (uint64_t copy = 0; bytes < mb * 1000000ull; ++copy) {
            for (const auto& r : base) {
                zelk::test::FastqRead p = r;
                if (copy > 0) p.name = perturb_name(r.name, copy * 7919);
                const size_t len = r.sequence.size();
                const size_t at = rng() % (genome.size() - len);
                p.sequence = genome.substr(at, len);
                if (rng() & 1) {  // reverse strand
                    std::reverse(p.sequence.begin(), p.sequence.end());
                    for (char& c : p.sequence) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
                }
                for (size_t i = 0; i < len; ++i) {
                    if (r.sequence[i] == 'N') {
                        p.sequence[i] = 'N';  // keep the real reads' N positions
                    } else if (rng() % 200 == 0) {
                        p.sequence[i] = acgt[rng() & 3];  // sequencing errors
                    }
                }
                bytes += p.name.size() + 2 * p.sequence.size() + 6;
                reads.push_back(std::move(p));
            }
        }
        const std::string text = zelk::test::fastq_text(reads);
        if (!write_file(fq, text.data(), text.size())) {
            std::fprintf(stderr, "cannot write %s\n", fq.c_str());
            return 0;
        }
        std::fprintf(stderr, "FASTQ: %zu reads, %.1f MB; compressing...\n", reads.size(), text.size() / 1e6);
        if (std::system(("gzip -6 -c " + fq + " > " + gz).c_str()) != 0) return 0;
        if (have_zstd && std::system(("zstd -q -3 -f " + fq + " -o " + zst).c_str()) != 0) return 0;

        zelk::test::ArchiveOptions opts;
        opts.reads_per_block = block_reads;
        opts.quality_mode = static_cast<uint8_t>(quality_mode);
        opts.cm_order = cm_order;
        auto t_enc = Clock::now();
        zelk::test::BuiltArchive a = zelk::test::build_archive(reads, opts);
        std::fprintf(stderr, "archive: %zu blocks, %.1f MB, built in %.1f s\n", a.frame_offsets.size(),
                     a.bytes.size() / 1e6, std::chrono::duration<double>(Clock::now() - t_enc).count());
        if (!write_file(zlk, a.bytes.data(), a.bytes.size())) return 0;
        a.bytes.clear();
        a.bytes.shrink_to_fit();
        return text.size();
    };

    const bool have_zstd = std::system("command -v zstd >/dev/null 2>&1") == 0;
    uint64_t text_size = file_size(fq);
    if (!reuse || text_size == 0 || file_size(zlk) == 0 || file_size(gz) == 0) {
        text_size = generate();
        if (text_size == 0) return 1;
    }
    const double mbytes = text_size / 1e6;
    std::printf("FASTQ %.1f MB, %u processors available\n", mbytes, zelk::available_processors());
    std::printf("%-22s %10s %10s %8s\n", "decoder", "seconds", "MB/s", "ratio");
    double one_thread = 0;
    std::vector<uint64_t> counts = {1, 2, 4, 8};
    if (only_threads) counts = {only_threads};
    for (uint64_t threads : counts) {
        double best = 1e30;
        for (int r = 0; r < repeat; ++r) {
            FileInput in(zlk);
            FileOutput out(only_threads ? out_path.c_str() : "/dev/null");
            zelk::DecodeOptions o;
            o.threads = threads;
            auto t0 = Clock::now();
            auto res = zelk::decode_archive(in, o, out);
            double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!res.ok() || res->records == 0) {
                std::fprintf(stderr, "decode failed: %s\n", res.ok() ? "no records" : res.error().to_string().c_str());
                return 1;
            }
            best = std::min(best, s);
        }
        if (threads == 1) one_thread = best;
        std::printf("zelk decode %-2llu thread%s %10.3f %10.1f %8.2f   (%.2fx one thread)\n",
                    static_cast<unsigned long long>(threads), threads == 1 ? " " : "s", best, mbytes / best,
                    static_cast<double>(text_size) / file_size(zlk), one_thread / best);
    }
    if (only_threads) return 0;
    double g = time_command("gzip -dc " + gz + " > /dev/null", repeat);
    std::printf("%-22s %10.3f %10.1f %8.2f\n", "gzip -dc", g, mbytes / g, static_cast<double>(text_size) / file_size(gz));
    if (have_zstd) {
        double z = time_command("zstd -q -dc " + zst + " > /dev/null", repeat);
        std::printf("%-22s %10.3f %10.1f %8.2f\n", "zstd -dc", z, mbytes / z,
                    static_cast<double>(text_size) / file_size(zst));
    } else {
        std::printf("zstd not installed: no zstd -dc row\n");
    }
    return 0;
}
