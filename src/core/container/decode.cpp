// The whole-archive decode driver and the pool size rule.
//
// The calling thread reads a batch of block frames (as many as the pool has
// workers), hands the batch to the call's task arena as one parallel map,
// waits for every block of it, then writes the results in block order; only
// then is the next batch read. Reading, decoding and writing therefore never
// overlap, memory is bounded by one batch, and the error that ends a call is
// always the first in archive order.
#include "core/container/decode.h"

#include <sched.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/container/block.h"
#include "core/container/buffered_output.h"
#include "core/container/crypto.h"
#include "core/container/decode_internal.h"
#include "core/container/frame.h"
#include "core/container/header.h"
#include "core/container/reference.h"
#include "core/container/reorder.h"
#include "core/container/source.h"

namespace zelk {

namespace {

// Reads a whole small text file; empty when it cannot be read.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// CPU count allowed by a quota/period pair; 0 when unlimited or unreadable.
uint64_t quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return std::max<long long>(1, quota / period);
}

// cgroup v2: "max 100000" or "<quota> <period>" in cpu.max, checked from
// the process's own cgroup up to the root; the tightest quota wins.
uint64_t cgroup_v2_cpus(const std::string& root, const std::string& rel) {
    uint64_t best = 0;
    std::string dir = rel;
    for (;;) {
        std::string text = slurp(root + dir + "/cpu.max");
        if (!text.empty()) {
            long long quota = 0, period = 0;
            char first[32] = {0};
            if (std::sscanf(text.c_str(), "%31s %lld", first, &period) == 2 && std::string(first) != "max") {
                quota = std::atoll(first);
                uint64_t c = quota_cpus(quota, period);
                if (c != 0 && (best == 0 || c < best)) best = c;
            }
        }
        if (dir.empty() || dir == "/") break;
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
    }
    return best;
}

// cgroup v1: cpu.cfs_quota_us (-1 = unlimited) and cpu.cfs_period_us.
uint64_t cgroup_v1_cpus(const std::string& mount, const std::string& controllers, const std::string& rel) {
    std::string hierarchies[] = {mount + "/" + controllers, mount + "/cpu", mount + "/cpu,cpuacct"};
    for (const std::string& h : hierarchies) {
        for (const std::string& dir : {h + rel, h}) {
            std::string q = slurp(dir + "/cpu.cfs_quota_us");
            std::string p = slurp(dir + "/cpu.cfs_period_us");
            if (q.empty() || p.empty()) continue;
            return quota_cpus(std::atoll(q.c_str()), std::atoll(p.c_str()));
        }
    }
    return 0;
}

}  // namespace

uint64_t cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root) {
    std::stringstream f(proc_self_cgroup);
    std::string line;
    while (std::getline(f, line)) {
        // "hierarchy-id:controller-list:path"
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            uint64_t c = cgroup_v2_cpus(root, path);
            if (c == 0 && path != "/") c = cgroup_v2_cpus(root, "/");  // namespaced view
            if (c != 0) return c;
        } else {
            std::stringstream ss(controllers);
            std::string item;
            while (std::getline(ss, item, ',')) {
                if (item == "cpu") {
                    uint64_t c = cgroup_v1_cpus(root, controllers, path);
                    if (c != 0) return c;
                }
            }
        }
    }
    return 0;
}

uint32_t available_processors() {
    uint64_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<uint64_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    uint64_t quota = cgroup_cpu_limit(slurp("/proc/self/cgroup"), "/sys/fs/cgroup");
    if (quota != 0) n = std::min(n, quota);
    return static_cast<uint32_t>(std::min<uint64_t>(n, 65535));
}

uint32_t pool_size_for(uint64_t threads) {
    uint64_t avail = available_processors();
    uint64_t n = threads == 0 ? avail : std::min(threads, avail);
    n = std::max<uint64_t>(n, 1);
    return static_cast<uint32_t>(std::min<uint64_t>(n, 65535));
}

namespace {

// Where the decoded blocks of one call go.
enum class OutputKind { FastqText, FastaText, Records };

struct Output {
    OutputKind kind;
    BufferedOutput* text = nullptr;  // text kinds
    RecordSink* sink = nullptr;      // Records
    StreamSelect select;             // Records
};

// Which streams a decode needs; decides whether the global reference is read.
StreamSelect selection_of(const Output& o) {
    switch (o.kind) {
        case OutputKind::FastqText:
            return StreamSelect::all();
        case OutputKind::FastaText:
            return StreamSelect::fasta();
        case OutputKind::Records:
            break;
    }
    return o.select;
}

// A decoded block as the calling thread will write it.
struct BlockResult {
    FastqChunk chunk;                  // text kinds
    std::vector<FastqRecord> records;  // Records
};

// The per-block step of the parallel map: decrypt (when encrypted), then
// decode and render. Runs on a pool worker; shares only read-only inputs.
ArchiveResult<BlockResult> decode_one_block(const std::vector<uint8_t>& stored, uint64_t index,
                                            const EncryptionContext* ctx, const ReferenceFrame* ref,
                                            const Output& out) {
    try {
        std::span<const uint8_t> plain = stored;
        std::vector<uint8_t> decrypted;
        if (ctx) {
            ZELK_TRY(d, decrypt_block_payload(*ctx, index, stored));
            decrypted = std::move(d);
            plain = decrypted;
        }
        BlockResult r;
        switch (out.kind) {
            case OutputKind::FastqText: {
                ZELK_TRY(c, decode_block_fastq(plain, ref));
                r.chunk = std::move(c);
                break;
            }
            case OutputKind::FastaText: {
                ZELK_TRY(c, decode_block_fasta(plain, ref));
                r.chunk = std::move(c);
                break;
            }
            case OutputKind::Records: {
                ZELK_TRY(recs, assemble_records(plain, ref, out.select));
                r.records = std::move(recs);
                break;
            }
        }
        return r;
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("block too large to allocate"));
    }
}

// Writes one decoded block; returns the records written.
ArchiveResult<uint64_t> write_block(BlockResult& r, const Output& out) {
    if (out.kind != OutputKind::Records) {
        ZELK_CHECK(out.text->write(r.chunk.text.data(), r.chunk.text.size()));
        return r.chunk.records;
    }
    uint64_t n = 0;
    for (FastqRecord& rec : r.records) {
        auto st = out.sink->consume(std::move(rec));
        if (!st.ok()) return make_err(ArchiveError(std::move(st).error()));
        ++n;
    }
    return n;
}

// The plain layout after the header: key, global reference, then batches.
ArchiveResult<uint64_t> decode_plain(tbb::task_arena& arena, uint32_t workers, StreamReader& reader,
                                     const ArchiveHeader& header, const DecodeOptions& opts, const Output& out) {
    std::optional<EncryptionContext> ctx;
    if (header.encrypted()) {
        if (!opts.passphrase) return make_err(ArchiveError::passphrase_required());
        const std::string& pw = *opts.passphrase;
        ZELK_TRY(key, derive_key(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()),
                                 header.extensions.encryption));
        ctx.emplace(std::move(key));
    }
    const EncryptionContext* ctx_ptr = ctx ? &*ctx : nullptr;

    std::optional<ReferenceFrame> ref;
    const StreamSelect sel = selection_of(out);
    if (header.has_global_reference() && !sel.sequence && !sel.quality) {
        ZELK_CHECK(skip_framed_slice(reader));
    } else {
        ZELK_TRY(frame, read_global_reference(reader, header.flags, ctx_ptr));
        ref = std::move(frame);
    }
    const ReferenceFrame* ref_ptr = ref ? &*ref : nullptr;

    const size_t batch_size = std::max<uint32_t>(workers, 1);
    uint64_t next_index = 0;
    uint64_t written = 0;
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::optional<ArchiveResult<BlockResult>>> results;
    for (;;) {
        batch.clear();
        bool ended = false;
        const uint64_t first = next_index;
        while (batch.size() < batch_size) {
            ZELK_TRY(frame, read_block_frame(reader, next_index));
            if (!frame) {
                ended = true;
                break;
            }
            batch.push_back(std::move(*frame));
            ++next_index;
        }
        if (batch.empty()) break;

        results.clear();
        results.resize(batch.size());
        arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
                for (size_t i = r.begin(); i != r.end(); ++i) {
                    results[i].emplace(decode_one_block(batch[i], first + i, ctx_ptr, ref_ptr, out));
                }
            });
        });
        // Payloads are no longer needed; release them before writing.
        batch.clear();

        for (auto& res : results) {
            if (!res->ok()) return make_err(std::move(*res).error());
            ZELK_TRY(n, write_block(res->value(), out));
            written += n;
            res.reset();  // release the block's text as soon as it is out
        }
        if (ended) break;
    }
    return written;
}

// The whole call: pool, input buffer, header, layout, flush.
ArchiveResult<DecodeSummary> run_decode(InputStream& in, const DecodeOptions& opts, const Output& out) {
    const uint32_t workers = pool_size_for(opts.threads);
    std::optional<tbb::task_arena> arena;
    try {
        arena.emplace(static_cast<int>(workers));
        arena->initialize();
    } catch (const std::exception& e) {
        return make_err(ArchiveError(IoError::other(e.what())));
    }
    StreamReader reader(in);
    ZELK_TRY(header, read_header(reader));
    if (header.reorder_layout()) {
        const ReorderOutput ro{out.text, out.kind == OutputKind::FastaText, out.sink, selection_of(out)};
        ZELK_TRY(records, decode_reorder_layout(reader, *arena, header, ro));
        return DecodeSummary{records};
    }
    ZELK_TRY(records, decode_plain(*arena, workers, reader, header, opts, out));
    return DecodeSummary{records};
}

// Runs a text-form decode and finishes its output: on success the buffer is
// drained and the output flushed (errors are the call's); on failure the
// buffer is still drained, its error ignored, so the output holds everything
// written before the failure.
ArchiveResult<DecodeSummary> finish_text(ArchiveResult<DecodeSummary> r, BufferedOutput& buf) {
    if (!r.ok()) {
        (void)buf.drain();
        (void)buf.target().flush();
        return r;
    }
    ZELK_CHECK(buf.drain());
    ZELK_CHECK(buf.target().flush());
    return r;
}

template <typename F>
ArchiveResult<DecodeSummary> guarded(F&& f) {
    // Nothing below throws on bad input; this only keeps a failing
    // allocation or a pool failure from escaping as an exception.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("block too large to allocate"));
    } catch (const std::exception& e) {
        return make_err(ArchiveError(IoError::other(e.what())));
    }
}

}  // namespace

ArchiveResult<DecodeSummary> decode_archive(InputStream& in, const DecodeOptions& opts, OutputStream& out) {
    BufferedOutput buf(out);
    Output o{opts.fasta ? OutputKind::FastaText : OutputKind::FastqText, &buf, nullptr, StreamSelect::all()};
    return finish_text(guarded([&] { return run_decode(in, opts, o); }), buf);
}

ArchiveResult<DecodeSummary> decode_archive_records(InputStream& in, const DecodeOptions& opts, StreamSelect select,
                                                    RecordSink& sink) {
    Output o{OutputKind::Records, nullptr, &sink, select};
    return guarded([&] { return run_decode(in, opts, o); });
}

}  // namespace zelk
