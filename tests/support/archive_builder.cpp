// Test-only builder of whole plain-layout archives from real reads.
#include "support/archive_builder.h"

#include <argon2.h>
#include <sodium.h>
#include <xxhash.h>

#include <oneapi/tbb/parallel_for.h>

#include <cstring>
#include <stdexcept>

#include "rans/rans.h"
#include "support/quality_encoders.h"
#include "support/seq_encoders.h"
#include "tokenizer/names.h"

namespace zelk::test {

namespace {

// Little-endian base-128: seven bits per byte, high bit set while more follow, so 300 becomes 0xAC
// 0x02 and values below 128 take one byte.
void put_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Unseeded XXH3-64 over the whole buffer; all three block digests go through here.
uint64_t hash_of(const Bytes& b) { return XXH3_64bits(b.data(), b.size()); }

// A rANS sub-stream: varint n, then (n > 0) varint m and m coded bytes.
void put_rans_substream(Bytes& out, const Bytes& data) {
    // The plain length comes first; empty data stops after this single varint 0, so rans_encode
    // never sees zero bytes.
    put_varint(out, data.size());
    if (data.empty()) return;
    auto coded = rans_encode(data, RansOrder::Order0);
    if (!coded.ok()) throw std::runtime_error("rans_encode failed");
    put_varint(out, coded->size());
    append(out, coded.value());
}

}  // namespace

// Input is u64 read count, one u32 length per read, then all qualities joined, so equal qualities
// split at different read boundaries hash differently.
uint64_t quality_digest_of(std::span<const uint32_t> lengths, std::span<const uint8_t> qualities) {
    Bytes qb;
    put_u64(qb, lengths.size());
    for (uint32_t l : lengths) put_u32(qb, l);
    qb.insert(qb.end(), qualities.begin(), qualities.end());
    return hash_of(qb);
}

BlockParts encode_block_parts(std::span<const FastqRead> reads, const ArchiveOptions& opts) {
    BlockParts p;
    p.record_count = static_cast<uint32_t>(reads.size());
    std::vector<std::string> names, seqs;
    QualityColumns cols;
    for (const FastqRead& r : reads) {
        names.push_back(r.name);
        seqs.push_back(r.sequence);
        cols.lengths.push_back(static_cast<uint32_t>(r.sequence.size()));
        cols.bases.insert(cols.bases.end(), r.sequence.begin(), r.sequence.end());
        cols.qualities.insert(cols.qualities.end(), r.quality.begin(), r.quality.end());
    }
    auto n = encode_names(std::span<const std::string>(names));
    if (!n.ok()) throw std::runtime_error("encode_names failed");
    p.names = std::move(n).value();
    SeqStreamOptions so;
    so.codec = opts.seq_codec;
    so.cm.k = opts.cm_order;
    p.sequence = encode_sequence_stream(seqs, so);
    p.quality = encode_quality_stream(cols, opts.quality_mode);

    // These digests hash a fixed serialisation of the plain data, not the encoded streams: u64
    // count, then u32 length and bytes per name, or all u32 lengths followed by all bases.
    const uint64_t count = reads.size();
    Bytes nb, sb;
    put_u64(nb, count);
    for (const std::string& s : names) {
        put_u32(nb, static_cast<uint32_t>(s.size()));
        nb.insert(nb.end(), s.begin(), s.end());
    }
    put_u64(sb, count);
    for (uint32_t l : cols.lengths) put_u32(sb, l);
    sb.insert(sb.end(), cols.bases.begin(), cols.bases.end());
    p.names_digest = hash_of(nb);
    p.sequence_digest = hash_of(sb);
    p.quality_digest = quality_digest_of(cols.lengths, cols.qualities);
    return p;
}

Bytes block_payload(const BlockParts& p) {
    Bytes out;
    // Three u64 digests and the u32 record count fill bytes 0 to 27; each stream then follows its
    // own u32 length, so the names start at 32.
    put_u64(out, p.names_digest);
    put_u64(out, p.sequence_digest);
    put_u64(out, p.quality_digest);
    put_u32(out, p.record_count);
    put_u32(out, static_cast<uint32_t>(p.names.size()));
    append(out, p.names);
    put_u32(out, static_cast<uint32_t>(p.sequence.size()));
    append(out, p.sequence);
    put_u32(out, static_cast<uint32_t>(p.quality.size()));
    append(out, p.quality);
    return out;
}

Bytes reference_container(const std::vector<std::string>& contigs) {
    // Bytes 'L','R','R',1, the varint contig count, then two rANS sub-streams: the varint lengths
    // of all contigs, and their bases joined without separators.
    Bytes out = {'L', 'R', 'R', 1};
    put_varint(out, contigs.size());
    Bytes lengths, bases;
    for (const std::string& c : contigs) {
        put_varint(lengths, c.size());
        bases.insert(bases.end(), c.begin(), c.end());
    }
    put_rans_substream(out, lengths);
    put_rans_substream(out, bases);
    return out;
}

std::array<uint8_t, 32> archive_key(const ArchiveOptions& opts) {
    std::array<uint8_t, 32> key{};
    // Needs a passphrase, so only the encrypted path calls it; Argon2id with the 16-byte salt and
    // the options' costs yields the 32-byte key, and any library error throws.
    const std::string& pw = *opts.passphrase;
    if (argon2id_hash_raw(opts.t_cost, opts.m_cost, opts.lanes, pw.data(), pw.size(), opts.salt.data(), 16, key.data(),
                          32) != ARGON2_OK) {
        throw std::runtime_error("argon2id_hash_raw failed");
    }
    return key;
}

Bytes seal_object(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& nonce_base, const char* label,
                  uint64_t counter, const Bytes& plain) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    // The nonce is nonce_base[0..4) then the counter little-endian, so counter 2 gives those four
    // bytes, then 02 and seven zeros.
    uint8_t nonce[12];
    std::memcpy(nonce, nonce_base.data(), 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    // label (8 bytes) | nonce base | counter (u64 LE); reserved whole, which
    // also keeps GCC 12 from a false -Wstringop-overread on the inserts.
    Bytes aad;
    aad.reserve(8 + nonce_base.size() + 8);
    aad.insert(aad.end(), label, label + 8);
    aad.insert(aad.end(), nonce_base.begin(), nonce_base.end());
    put_u64(aad, counter);
    // Ciphertext of plain.size() bytes followed by the 16-byte tag, which the detached call writes
    // right after it.
    Bytes out(plain.size() + 16);
    unsigned long long maclen = 0;
    uint8_t none = 0;
    // With empty input a local byte's address is passed instead of plain.data(), which may be
    // null; the output is then the tag alone.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &maclen,
                                                       plain.empty() ? &none : plain.data(), plain.size(), aad.data(),
                                                       aad.size(), nullptr, nonce, key.data());
    return out;
}

BuiltArchive build_archive(std::span<const FastqRead> reads, const ArchiveOptions& opts) {
    HeaderSpec h;
    h.platform = opts.platform;
    // Bit 0x01 is always set, extra_flags are or-ed in, and 0x20 is added with a global reference.
    h.flags = static_cast<uint8_t>(0x01 | opts.extra_flags);
    if (opts.global_reference) h.flags |= 0x20;
    std::array<uint8_t, 32> key{};
    // A passphrase adds the encryption record and required-feature bit 0x2, and derives the key
    // once for every later seal.
    const bool encrypted = opts.passphrase.has_value();
    if (encrypted) {
        EncryptionRecord e;
        e.salt = opts.salt;
        e.nonce_base = opts.nonce_base;
        e.m_cost = opts.m_cost;
        e.t_cost = opts.t_cost;
        e.lanes = opts.lanes;
        h.extensions = encryption_record(e);
        h.required_features = 0x2;
        key = archive_key(opts);
    }
    BuiltArchive built;
    built.header_len = header_len_of(h);
    ArchiveWriter w(h);
    if (opts.global_reference) {
        // The reference slice sits right after the header, before every block; when encrypted it
        // is sealed under reference_counter, or under a fixed counter if that is unset.
        Bytes c = reference_container(*opts.global_reference);
        if (encrypted) {
            c = seal_object(key, opts.nonce_base, "OGGVUCS2", opts.reference_counter.value_or(0xFFFFFFFFFFFFFFFEull), c);
        }
        w.append_raw(framed_slice(c));
    }
    // A reads_per_block of 0 counts as 1, avoiding division by zero; nblocks rounds up, so 600
    // reads at 256 per block give blocks of 256, 256 and 88.
    const size_t per = std::max<size_t>(opts.reads_per_block, 1);
    const size_t nblocks = (reads.size() + per - 1) / per;
    // The blocks are independent: encode them in parallel (benchmarks build
    // hundreds of megabytes), then frame them in order.
    std::vector<BlockParts> all_parts(nblocks);
    // Each task writes only its own preallocated slot, so the result does not depend on
    // scheduling.
    tbb::parallel_for(size_t(0), nblocks, [&](size_t b) {
        const size_t start = b * per;
        all_parts[b] = encode_block_parts(reads.subspan(start, std::min(per, reads.size() - start)), opts);
    });
    // This serial pass walks the same boundaries, so all_parts[b] starts at read start, and the
    // tamper hooks run one block at a time in order.
    for (size_t start = 0, b = 0; start < reads.size(); start += per, ++b) {
        const size_t n = std::min(per, reads.size() - start);
        BlockParts parts = std::move(all_parts[b]);
        if (opts.tamper_parts) opts.tamper_parts(b, parts);
        Bytes payload = block_payload(parts);
        // Stream spans for the footer (plaintext layout; meaningless but
        // harmless when encrypted).
        const uint32_t nl = static_cast<uint32_t>(parts.names.size());
        const uint32_t sl = static_cast<uint32_t>(parts.sequence.size());
        const uint32_t ql = static_cast<uint32_t>(parts.quality.size());
        // Offsets follow block_payload: names at 32, sequence after the names and its u32 length
        // at 36+nl, quality at 40+nl+sl; nl=10 and sl=20 give 32, 46 and 70.
        std::array<std::pair<uint32_t, uint32_t>, 3> spans = {
            std::pair<uint32_t, uint32_t>{32, nl}, {36 + nl, sl}, {40 + nl + sl, ql}};
        if (encrypted) {
            // The block index is the counter, so each block gets its own nonce; zero spans leave
            // every stream slot at the payload start with length 0.
            payload = seal_object(key, opts.nonce_base, "VVQPTNQ7", b, payload);
            spans = {};
        }
        if (opts.tamper_stored) opts.tamper_stored(b, payload);
        // Taken before add_block appends, so it is the offset of the frame's magic; the 16 bytes
        // are magic, u64 length and u32 CRC.
        built.frame_offsets.push_back(w.size());
        built.frame_sizes.push_back(16 + payload.size());
        built.first_read.push_back(start);
        w.add_block(payload, static_cast<uint32_t>(n), spans);
    }
    built.blocks_end = w.size();
    FinishSpec fs;
    fs.end_marker = opts.end_marker;
    if (encrypted) {
        const auto nonce_base = opts.nonce_base;
        // Encrypts zero bytes, so only a tag is produced, authenticating label, nonce base and
        // footer prefix; its all-0xFF counter differs from every block index used above.
        fs.tag = [key, nonce_base](const Bytes& prefix) {
            uint8_t nonce[12];
            std::memcpy(nonce, nonce_base.data(), 4);
            std::memset(nonce + 4, 0xFF, 8);
            Bytes aad(8 + 16);
            std::memcpy(aad.data(), "FXNFLUU7", 8);
            std::memcpy(aad.data() + 8, nonce_base.data(), 16);
            append(aad, prefix);
            std::array<uint8_t, 16> tag{};
            unsigned long long maclen = 0;
            uint8_t none = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(&none, tag.data(), &maclen, &none, 0, aad.data(),
                                                               aad.size(), nullptr, nonce, key.data());
            return tag;
        };
    }
    built.bytes = w.finish(fs);
    return built;
}

std::string fastq_text(std::span<const FastqRead> reads) {
    std::string t;
    // Four newline-terminated lines per read, the third a bare "+" without the name.
    for (const FastqRead& r : reads) t += "@" + r.name + "\n" + r.sequence + "\n+\n" + r.quality + "\n";
    return t;
}

std::string fasta_text(std::span<const FastqRead> reads) {
    std::string t;
    for (const FastqRead& r : reads) t += ">" + r.name + "\n" + r.sequence + "\n";
    return t;
}

}  // namespace zelk::test
