// Names stream speed and size: encode and decode throughput (names/s, MB/s of
// name text) on lists of at least 100,000 names grown from the committed real
// reads, and the coded size per name next to zlib level 9 of the same names
// (newline-separated).
//
// Illumina names are repeated tile by tile, with the tile number advancing and
// the x/y coordinates moved around the real ones, so that the copies look like
// further tiles of the same run. Nanopore names get fresh UUIDs, read numbers,
// channels and start times. Real Nanopore names have up to 71 tokens, which the
// decoder refuses once column 63 holds more ops than names; the full form is
// therefore timed for encoding only, and a form without the 40-hex run id
// (at most 64 tokens) for both directions.
//
// Usage: bench_names [min_names]   (default 100000)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/fastq.h"
#include "tokenizer/names.h"

namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Splits "a:b:c" on ':'.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// instrument:run:flowcell:lane:tile:x:y comment -> further tiles of the run.
Names illumina_like(const std::vector<zelk::test::FastqRead>& reads, size_t min_names, uint32_t seed) {
    std::mt19937 rng(seed);
    Names out;
    static const int surfaces[] = {1, 2};
    size_t copy = 0;
    while (out.size() < min_names) {
        // Tiles 1101..1116, 1201..1216, 2101.. as a run lists them; lanes 1..8.
        const int swath_tile = static_cast<int>(copy % 32);
        const int surface = surfaces[(copy / 32) % 2];
        const int tile = surface * 1000 + (1 + swath_tile / 16) * 100 + 1 + swath_tile % 16;
        const int lane_shift = static_cast<int>(copy / 64);
        for (const auto& r : reads) {
            const size_t sp = r.name.find(' ');
            std::string id = r.name.substr(0, sp);
            const std::string comment = sp == std::string::npos ? "" : r.name.substr(sp);
            auto f = split(id, ':');
            if (f.size() < 7) {
                out.push_back(r.name);
                continue;
            }
            const int lane = 1 + (std::atoi(f[3].c_str()) - 1 + lane_shift) % 8;
            const int x = std::max(1000, std::atoi(f[5].c_str()) + static_cast<int>(rng() % 201) - 100);
            const int y = std::max(1000, std::atoi(f[6].c_str()) + static_cast<int>(rng() % 61) - 30);
            out.push_back(f[0] + ":" + f[1] + ":" + f[2] + ":" + std::to_string(lane) + ":" + std::to_string(tile) +
                          ":" + std::to_string(x) + ":" + std::to_string(y) + comment);
        }
        ++copy;
    }
    return out;
}

std::string uuid(std::mt19937_64& rng) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
        s += hex[rng() % 16];
    }
    return s;
}

// "<uuid> runid=... sampleid=... read=N ch=N start_time=...Z" with fresh
// per-read fields; `keep_runid` false drops the run id.
Names nanopore_like(const std::vector<zelk::test::FastqRead>& reads, size_t min_names, bool keep_runid,
                    uint64_t seed) {
    std::mt19937_64 rng(seed);
    Names out;
    int64_t seconds = 0;
    while (out.size() < min_names) {
        for (const auto& r : reads) {
            std::string name = uuid(rng);
            for (const auto& field : split(r.name, ' ')) {
                if (field.rfind("runid=", 0) == 0) {
                    if (keep_runid) name += " " + field;
                } else if (field.rfind("read=", 0) == 0) {
                    name += " read=" + std::to_string(rng() % 200000);
                } else if (field.rfind("ch=", 0) == 0) {
                    name += " ch=" + std::to_string(1 + rng() % 512);
                } else if (field.rfind("start_time=", 0) == 0) {
                    seconds += static_cast<int64_t>(rng() % 4);
                    const int64_t t = 20 * 3600 + seconds;
                    char buf[64];
                    std::snprintf(buf, sizeof buf, " start_time=2019-04-%02lldT%02lld:%02lld:%02lldZ",
                                  static_cast<long long>(12 + t / 86400), static_cast<long long>(t / 3600 % 24),
                                  static_cast<long long>(t / 60 % 60), static_cast<long long>(t % 60));
                    name += buf;
                } else if (!field.empty() && field.find('=') != std::string::npos) {
                    name += " " + field;
                }
            }
            out.push_back(name);
        }
    }
    return out;
}

size_t gzip9_size(const Names& names) {
    std::string text;
    for (const auto& n : names) {
        text += n;
        text += '\n';
    }
    uLongf cap = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(cap);
    if (compress2(out.data(), &cap, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9) !=
        Z_OK)
        return 0;
    return cap;
}

template <typename F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void run(const char* label, const Names& names, bool decode) {
    size_t text_bytes = 0;
    for (const auto& n : names) text_bytes += n.size();
    const double count = static_cast<double>(names.size());
    const double mb = static_cast<double>(text_bytes) / 1e6;

    std::vector<uint8_t> stream;
    const double enc = best_seconds(5, [&] {
        auto r = zelk::encode_names(std::span<const std::string>(names));
        stream = std::move(r).value();
    });
    const size_t gz = gzip9_size(names);
    std::printf("%-26s %8zu names  %6.1f B/name text  coded %6.2f B/name  gzip-9 %6.2f B/name  (%.2fx smaller)\n",
                label, names.size(), static_cast<double>(text_bytes) / count,
                static_cast<double>(stream.size()) / count, static_cast<double>(gz) / count,
                static_cast<double>(gz) / static_cast<double>(stream.size()));
    std::printf("%-26s encode %7.2f M names/s %8.1f MB/s\n", "", count / enc / 1e6, mb / enc);
    if (!decode) {
        auto r = zelk::decode_names(stream);
        std::printf("%-26s decode refused: %s\n", "", r.ok() ? "(no: decoded)" : r.error().to_string().c_str());
        return;
    }
    // Only the decode is timed: the comparison and the freeing of the
    // previous result happen outside the clock.
    bool same = true;
    double dec = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        auto r = zelk::decode_names(stream);
        dec = std::min(dec, std::chrono::duration<double>(Clock::now() - t0).count());
        same = same && r.ok() && r.value() == names;
    }
    std::printf("%-26s decode %7.2f M names/s %8.1f MB/s%s\n", "", count / dec / 1e6, mb / dec,
                same ? "" : "  ROUND TRIP FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t min_names = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 100000;
    const auto illumina = zelk::test::illumina_reads();
    const auto hiseq = zelk::test::hiseq_reads();
    const auto nanopore = zelk::test::nanopore_reads();

    run("illumina (NextSeq-like)", illumina_like(illumina, min_names, 1), true);
    run("hiseq", illumina_like(hiseq, min_names, 2), true);
    run("nanopore, no runid", nanopore_like(nanopore, min_names, false, 3), true);
    run("nanopore, full", nanopore_like(nanopore, min_names, true, 4), false);
    return 0;
}
