// core/pipeline: the whole-archive decode driver and the pool size rule
// (pool.h). It reads the header, picks the layout, runs the plain layout's
// blocks in batches on its own oneTBB task arena or hands the archive to
// core/reorder_layout, and writes text or hands records to a sink. Uses
// core/container, core/block and core/reorder_layout.
//
// Whole-archive decode: one archive read front to back from a sequential
// source, its records produced in archive order as FASTQ text, single-line
// FASTA text, or `FastqRecord`s of a stream selection handed to a sink.
//
// Each call builds its own worker pool (the pool size rule, pool.h), reads the
// header, derives the key of an encrypted archive once, reads the global
// reference when the archive has one, then decodes block frames in batches of
// as many blocks as the pool has workers: every block of a batch is decrypted
// and decoded in parallel, and the results are written in block order through
// an 8 KiB output buffer. Errors, first one wins:
//   - a frame that cannot be read ends the call before its batch is decoded,
//     so only earlier batches are in the output;
//   - a block that fails to decrypt or decode ends the call after the blocks
//     before it in its batch were written.
// Nothing after the end-of-blocks marker is read (footer, trailer and the
// whole-file CRC are `verify`'s business).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/records.h"
#include "core/block/stream_select.h"
#include "core/container/io.h"
#include "core/pipeline/pool.h"

namespace zelk {

struct DecodeOptions {
    // Requested worker count; 0 means one per available processor.
    uint64_t threads = 0;
    // Single-line FASTA instead of FASTQ (text form only). The quality stream
    // is then never decoded and its digest not checked.
    bool fasta = false;
    // Passphrase bytes of an encrypted archive (a str passphrase as UTF-8).
    // Ignored for an unencrypted archive. The call never keeps or copies it
    // beyond key derivation, whose private copy is wiped.
    std::optional<std::string> passphrase;
};

struct DecodeSummary {
    uint64_t records = 0;  // records written
};

// Text form: FASTQ (or FASTA when opts.fasta) into `out`, through an 8 KiB
// buffer. `in` is read through an 8 KiB buffer. On failure, `out` holds
// everything written before the failing block or batch (see above); the
// buffer is flushed to `out` on every path, with a write error at that point
// ignored when the call is already failing. `out.flush()` is called on
// success only, and a flush error is the call's error (Io).
ArchiveResult<DecodeSummary> decode_archive(InputStream& in, const DecodeOptions& opts, OutputStream& out);

// Record form: every record of `select` handed to `sink` in archive order
// (opts.fasta is not consulted). A sink error ends the call as kind Io.
// Selecting no stream at all is allowed: records then carry empty fields.
ArchiveResult<DecodeSummary> decode_archive_records(InputStream& in, const DecodeOptions& opts,
                                                    StreamSelect select, RecordSink& sink);

}  // namespace zelk
