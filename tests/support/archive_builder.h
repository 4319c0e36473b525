// Test-only builder of whole plain-layout archives from real reads: each
// block's names through the names encoder, its bases through the sequence
// test encoder, its qualities through the quality test encoder of the chosen
// mode, the three XXH3-64 digests, optional ChaCha20-Poly1305 encryption
// under an Argon2id key, an optional global reference, then frames, footer
// and trailer through `ArchiveWriter`. Digests and encryption are computed
// here from the format description (one-shot hashes, libsodium and libargon2
// called directly), never through the reader's own code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/archive_writer.h"
#include "support/fastq.h"

namespace zelk::test {

// The plaintext pieces of one block, before framing and encryption.
struct BlockParts {
    uint64_t names_digest = 0;
    uint64_t sequence_digest = 0;
    uint64_t quality_digest = 0;
    uint32_t record_count = 0;
    Bytes names;
    Bytes sequence;
    Bytes quality;
};

struct ArchiveOptions {
    size_t reads_per_block = 256;
    uint8_t seq_codec = 0;     // 0: nucleotide context model, 3: reflzma
    unsigned cm_order = 11;    // codec 0
    uint8_t quality_mode = 1;  // 0, 1, 3, 4, 5, 6
    uint8_t platform = 1;
    uint8_t extra_flags = 0;   // or-ed into the header flags
    // Encryption: a passphrase turns it on.
    std::optional<std::string> passphrase;
    uint32_t m_cost = 8;
    uint32_t t_cost = 1;
    uint8_t lanes = 1;
    std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<uint8_t, 16> nonce_base = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                          0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};
    // A global reference (flag 0x20) with these contigs.
    std::optional<std::vector<std::string>> global_reference;
    // Test knobs: edit a block's pieces before its payload is built (the CRC
    // and encryption then cover the edited bytes), or its stored bytes after
    // encryption (the frame CRC is computed over the result).
    std::function<void(size_t block, BlockParts&)> tamper_parts;
    std::function<void(size_t block, Bytes& stored)> tamper_stored;
    // Counter used to encrypt the global reference (tests move it).
    std::optional<uint64_t> reference_counter;
    bool end_marker = true;
};

struct BuiltArchive {
    Bytes bytes;
    uint64_t header_len = 0;
    std::vector<uint64_t> frame_offsets;  // offset of each block frame
    std::vector<uint64_t> frame_sizes;    // 16 + stored payload length
    std::vector<size_t> first_read;       // index of each block's first read
    uint64_t blocks_end = 0;              // offset of the end-of-blocks marker
};

// The pieces of one block (digests computed over `reads`).
BlockParts encode_block_parts(std::span<const FastqRead> reads, const ArchiveOptions& opts);
// The quality digest a block of reads of `lengths` stores for `qualities`.
uint64_t quality_digest_of(std::span<const uint32_t> lengths, std::span<const uint8_t> qualities);
// BlockPayload bytes of the pieces.
Bytes block_payload(const BlockParts& parts);

BuiltArchive build_archive(std::span<const FastqRead> reads, const ArchiveOptions& opts = {});

// The "LRR" global-reference container of `contigs`.
Bytes reference_container(const std::vector<std::string>& contigs);

// ChaCha20-Poly1305 (IETF) seal as the archive stores it: ciphertext || tag,
// nonce = nonce_base[0..4) || LE64(counter), aad = label || nonce_base ||
// LE64(counter). `key` is the Argon2id key of the options.
std::array<uint8_t, 32> archive_key(const ArchiveOptions& opts);
Bytes seal_object(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& nonce_base, const char* label,
                  uint64_t counter, const Bytes& plain);

// Normalised text of reads: FASTQ with a lone "+" line; single-line FASTA.
std::string fastq_text(std::span<const FastqRead> reads);
std::string fasta_text(std::span<const FastqRead> reads);

}  // namespace zelk::test
