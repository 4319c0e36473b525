// Verify: header, footer, footer tag and the whole-file CRC of the plain
// layout; a full discarding decode of the reorder layout.
//
// The whole-file CRC is the CRC-32C of bytes [0, whole_file_crc_offset).
// Large regions are cut into 1 MiB chunks read one after another by the
// calling thread; each batch of up to one chunk per pool thread has its chunk
// CRCs computed in parallel, then folded into the running CRC in chunk order:
//   running = crc32c_combine(running, crc(chunk), len(chunk)), from 0.
#include "core/access/verify.h"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bytes/parallel.h"
#include "core/block/records.h"
#include "core/container/crc.h"
#include "core/container/crypto.h"
#include "core/container/footer.h"
#include "core/container/header.h"
#include "core/container/io.h"
#include "core/pool/lifetime.h"
#include "core/pipeline/decode.h"

namespace zelk {

namespace {

// The archive source as the sequential input of the whole-archive decode.
class SourceInput final : public InputStream {
public:
    explicit SourceInput(ArchiveSource& src) : src_(src) {}
    ArchiveResult<size_t> read(uint8_t* dst, size_t cap) override { return src_.read(dst, cap); }

private:
    ArchiveSource& src_;
};

class DiscardSink final : public RecordSink {
public:
    Result<Unit, IoError> consume(FastqRecord) override { return Unit{}; }
};

ArchiveResult<Unit> verify_reorder(BufferedSource& r, uint64_t threads) {
    // The decode reads the archive again from its first byte, header included.
    ZELK_CHECK(r.seek_absolute(0));
    SourceInput in(r.source());
    DecodeOptions opts;
    opts.threads = threads;
    DiscardSink sink;
    ZELK_CHECK(decode_archive_records(in, opts, StreamSelect::all(), sink));
    return Unit{};
}

ArchiveResult<Unit> check_footer_tag(const ArchiveHeader& header, const Footer& footer, const std::string& passphrase) {
    ZELK_TRY(ctx, derive_key(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                                       passphrase.size()),
                             header.extensions.encryption));
    const std::vector<uint8_t> body = serialize_footer(footer);
    if (!verify_footer_tag(ctx, body, footer.tag)) return make_err(ArchiveError(CryptoError::decryption_failed()));
    return Unit{};
}

ArchiveResult<uint32_t> whole_file_crc(BufferedSource& r, uint64_t len, uint64_t threads) {
    ZELK_CHECK(r.seek_absolute(0));
    if (len <= CRC_CHUNK_LEN) {
        std::vector<uint8_t> buf(static_cast<size_t>(len));
        auto rd = r.read_exact(buf.data(), buf.size());
        if (!rd.ok()) return make_err(std::move(rd.error().error));
        return crc32c(buf.data(), buf.size());
    }
    const uint32_t workers = pool_size_for(threads);
    ZELK_TRY(arena, CallArena::create(workers));  // an allocation failure is reported by verify_archive
    std::optional<ArchiveResult<uint32_t>> result;
    ZELK_CHECK(arena.execute([&] { result.emplace(chunked_crc32c(r, len, workers)); }));
    return std::move(*result);
}

ArchiveResult<Unit> verify_impl(ArchiveSource source, uint64_t threads, const std::optional<std::string>& passphrase) {
    BufferedSource r(std::move(source));
    ZELK_TRY(header, read_header(r));
    if (header.reorder_layout()) return verify_reorder(r, threads);
    ZELK_TRY(footer, read_footer(r, header.encrypted()));
    if (header.encrypted() && passphrase) ZELK_CHECK(check_footer_tag(header, footer, *passphrase));
    ZELK_TRY(crc, whole_file_crc(r, footer.whole_file_crc_offset, threads));
    if (crc != footer.whole_file_crc) return make_err(ArchiveError::crc_mismatch("archive (whole-file crc)"));
    return Unit{};
}

}  // namespace

ArchiveResult<uint32_t> chunked_crc32c(ByteReader& r, uint64_t len, uint32_t batch) try {
    const uint64_t total_chunks = (len + CRC_CHUNK_LEN - 1) / CRC_CHUNK_LEN;
    const size_t k = static_cast<size_t>(std::clamp<uint64_t>(total_chunks, 1, std::max<uint32_t>(batch, 1)));
    // The k chunk buffers are reused from batch to batch.
    std::vector<std::vector<uint8_t>> chunks(k);
    std::vector<uint32_t> crcs(k);
    uint32_t running = 0;
    uint64_t rest = len;
    while (rest > 0) {
        if (pool_exiting()) return make_err(pool_exiting_error());
        size_t held = 0;
        while (held < k && rest > 0) {
            const size_t n = static_cast<size_t>(std::min(rest, CRC_CHUNK_LEN));
            chunks[held].resize(n);
            auto rd = r.read_exact(chunks[held].data(), n);
            if (!rd.ok()) return make_err(std::move(rd.error().error));
            rest -= n;
            ++held;
        }
        pool_parallel_for(tbb::blocked_range<size_t>(0, held, 1), [&](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) crcs[i] = crc32c(chunks[i].data(), chunks[i].size());
        });
        for (size_t i = 0; i < held; ++i) {
            if (!chunks[i].empty()) running = crc32c_combine(running, crcs[i], chunks[i].size());
        }
    }
    return running;
} catch (const std::bad_alloc&) {
    return make_err(ArchiveError::malformed("whole-file check buffers too large to allocate"));
}

ArchiveResult<Unit> verify_archive(ArchiveSource source, uint64_t threads, const std::optional<std::string>& passphrase) {
    try {
        return verify_impl(std::move(source), threads, passphrase);
    } catch (const std::bad_alloc&) {
        return make_err(ArchiveError::malformed("verify buffers too large to allocate"));
    }
}

}  // namespace zelk
