// rANS throughput in MB/s of decoded (= encoder input) bytes, per kernel,
// on real quality strings and read names (tests/data/illumina_2k.fq.gz,
// repeated to a few MB) and on a skewed synthetic distribution. Each vector
// kernel's speed is also printed as a ratio to the scalar loop measured in
// the same run. Best of several repetitions, one thread.
#include <chrono>
#include <cstdio>
#include <cstring>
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

template <typename F>
double best_mbps(size_t bytes, F&& f) {
    double best = 0;
    for (int rep = 0; rep < 7; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, bytes / s / 1e6);
    }
    return best;
}

void run(const char* name, const Bytes& d) {
    const RansKernel kernels[] = {RansKernel::Scalar, RansKernel::Avx2, RansKernel::Avx512};
    std::printf("\n== %s: %.1f MB", name, d.size() / 1e6);
    auto s0 = rans_encode_with_kernel(RansKernel::Scalar, d.data(), d.size(), RansOrder::Order0).value();
    auto s1 = rans_encode_with_kernel(RansKernel::Scalar, d.data(), d.size(), RansOrder::Order1).value();
    std::printf(" (order 0 -> %.1f%%, order 1 -> %.1f%%)\n", 100.0 * s0.size() / d.size(),
                100.0 * s1.size() / d.size());

    double scalar_dec = 0, scalar_enc = 0;
    for (RansKernel k : kernels) {
        if (!rans_kernel_supported(k)) {
            std::printf("  %-7s not supported here\n", rans_kernel_name(k));
            continue;
        }
        size_t sink = 0;
        const double dec = best_mbps(d.size(), [&] {
            auto r = rans_decode_with_kernel(k, s0.data(), s0.size(), d.size());
            sink += r.value()[d.size() / 2];
        });
        const double enc = best_mbps(d.size(), [&] {
            auto r = rans_encode_with_kernel(k, d.data(), d.size(), RansOrder::Order0);
            sink += r.value().size();
        });
        if (k == RansKernel::Scalar) scalar_dec = dec, scalar_enc = enc;
        std::printf("  order0 %-7s decode %8.0f MB/s (x%.2f)   encode %8.0f MB/s (x%.2f)%s\n", rans_kernel_name(k),
                    dec, dec / scalar_dec, enc, enc / scalar_enc, sink == 1 ? " " : "");
    }
    size_t sink = 0;
    const double dec1 = best_mbps(d.size(), [&] {
        auto r = rans_decode(s1.data(), s1.size(), d.size());
        sink += r.value()[d.size() / 2];
    });
    const double enc1 = best_mbps(d.size(), [&] {
        auto r = rans_encode(d.data(), d.size(), RansOrder::Order1);
        sink += r.value().size();
    });
    std::printf("  order1 scalar  decode %8.0f MB/s          encode %8.0f MB/s%s\n", dec1, enc1, sink == 1 ? " " : "");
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
    return 0;
}
