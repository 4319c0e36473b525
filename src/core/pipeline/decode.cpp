// The whole-archive decode driver.
//
// The calling thread reads a batch of block frames (as many as the pool has
// workers), hands the batch to the call's task arena as one parallel map,
// waits for every block of it, then writes the results in block order; only
// then is the next batch read. Reading, decoding and writing therefore never
// overlap, memory is bounded by one batch, and the error that ends a call is
// always the first in archive order.
#include "core/pipeline/decode.h"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bytes/parallel.h"
#include "core/block/block.h"
#include "core/block/buffered_output.h"
#include "core/block/reference.h"
#include "core/container/crypto.h"
#include "core/container/frame.h"
#include "core/container/header.h"
#include "core/pool/lifetime.h"
#include "core/container/source.h"
#include "core/pipeline/pool.h"
#include "fqzcomp/quality.h"
#include "core/reorder_layout/reorder.h"

namespace zelk {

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
ArchiveResult<uint64_t> decode_plain(CallArena& arena, uint32_t workers, StreamReader& reader,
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
        ZELK_CHECK(arena.execute([&] {
            pool_parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
                for (size_t i = r.begin(); i != r.end(); ++i) {
                    results[i].emplace(decode_one_block(batch[i], first + i, ctx_ptr, ref_ptr, out));
                }
            });
        }));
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

// The whole call on a pool of `workers`: input buffer, header, layout.
ArchiveResult<DecodeSummary> decode_on_pool(InputStream& in, const DecodeOptions& opts, const Output& out,
                                            uint32_t workers) {
    ZELK_TRY(arena, CallArena::create(workers));
    StreamReader reader(in);
    ZELK_TRY(header, read_header(reader));
    if (header.reorder_layout()) {
        const ReorderOutput ro{out.text, out.kind == OutputKind::FastaText, out.sink, selection_of(out)};
        ZELK_TRY(records, decode_reorder_layout(reader, arena, header, ro));
        return DecodeSummary{records};
    }
    ZELK_TRY(records, decode_plain(arena, workers, reader, header, opts, out));
    return DecodeSummary{records};
}

ArchiveResult<DecodeSummary> run_decode(InputStream& in, const DecodeOptions& opts, const Output& out) {
    const uint32_t workers = pool_size_for(opts.threads);
    return decode_on_pool(in, opts, out, workers);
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
