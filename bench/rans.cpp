// rANS throughput in MB/s of decoded (= encoder input) bytes, per kernel,
// on real quality strings and read names (tests/data/illumina_2k.fq.gz,
// repeated to a few MB) and on a skewed synthetic distribution. Each vector
// kernel's speed is also printed as a ratio to the scalar loop measured in
// the same run. Best of several repetitions, one thread.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rans/rans.h"
#include "support/fastq.h"

using namespace zelk;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kTarget = 8u << 20;

Bytes repeat_to(const Bytes& unit, size_t target) {
    Bytes out;
    out.reserve(target + unit.size());
    while (out.size() < target) out.insert(out.end(), unit.begin(), unit.end());
    out.resize(target);
    return out;
}

// Runs every job `reps` times, the jobs interleaved round-robin so that a
// busy machine slows them alike; returns each job's best MB/s.
std::vector<double> best_mbps(size_t bytes, const std::vector<std::function<void()>>& jobs, int reps = 9) {
    std::vector<double> best(jobs.size(), 0.0);
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            const auto t0 = std::chrono::steady_clock::now();
            jobs[j]();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best[j] = std::max(best[j], bytes / s / 1e6);
        }
    }
    return best;
}

size_t g_sink = 0;  // keeps results observable

void run(const char* name, const Bytes& d) {
    std::printf("\n== %s: %.1f MB", name, d.size() / 1e6);
    const Bytes s0 = rans_encode_with_kernel(RansKernel::Scalar, d.data(), d.size(), RansOrder::Order0).value();
    const Bytes s1 = rans_encode_with_kernel(RansKernel::Scalar, d.data(), d.size(), RansOrder::Order1).value();
    std::printf(" (order 0 -> %.1f%%, order 1 -> %.1f%%)\n", 100.0 * s0.size() / d.size(),
                100.0 * s1.size() / d.size());

    std::vector<RansKernel> kernels;
    for (RansKernel k : {RansKernel::Scalar, RansKernel::Avx2, RansKernel::Avx512}) {
        if (rans_kernel_supported(k))
            kernels.push_back(k);
        else
            std::printf("  %-7s not supported here\n", rans_kernel_name(k));
    }
    std::vector<std::function<void()>> dec, enc;
    for (RansKernel k : kernels) {
        dec.push_back([&, k] { g_sink += rans_decode_with_kernel(k, s0.data(), s0.size(), d.size()).value()[0]; });
        enc.push_back([&, k] {
            g_sink += rans_encode_with_kernel(k, d.data(), d.size(), RansOrder::Order0).value().size();
        });
    }
    dec.push_back([&] { g_sink += rans_decode(s1.data(), s1.size(), d.size()).value()[0]; });
    enc.push_back([&] { g_sink += rans_encode(d.data(), d.size(), RansOrder::Order1).value().size(); });
    const auto dm = best_mbps(d.size(), dec);
    const auto em = best_mbps(d.size(), enc);
    for (size_t j = 0; j < kernels.size(); ++j)
        std::printf("  order0 %-7s decode %6.0f MB/s (x%.2f)   encode %6.0f MB/s (x%.2f)\n",
                    rans_kernel_name(kernels[j]), dm[j], dm[j] / dm[0], em[j], em[j] / em[0]);
    std::printf("  order1 scalar  decode %6.0f MB/s           encode %6.0f MB/s\n", dm.back(), em.back());
}

}  // namespace

int main() {
    std::printf("rANS benchmark; selected kernel: %s\n", rans_kernel_name(rans_selected_kernel()));
    const auto reads = test::illumina_reads();
    Bytes quals, names;
    for (const auto& r : reads) {
        quals.insert(quals.end(), r.quality.begin(), r.quality.end());
        names.insert(names.end(), r.name.begin(), r.name.end());
        names.push_back('\n');
    }
    run("illumina qualities", repeat_to(quals, kTarget));
    run("illumina read names", repeat_to(names, kTarget));

    std::mt19937 rng(1);
    std::geometric_distribution<int> geo(0.2);
    Bytes skew(kTarget);
    for (auto& b : skew) b = static_cast<uint8_t>(geo(rng) % 256);
    run("skewed synthetic (geometric p=0.2)", skew);
    return g_sink == 42 ? 1 : 0;
}
