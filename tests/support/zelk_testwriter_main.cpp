// zelk_testwriter: writes a plain-layout test archive from a FASTQ file
// (plain or gzip) through the test archive builder. Used by the Python tests
// (found through ZELK_TOOLS_DIR) and to make tests/data/sample.zlk.
//
//   zelk_testwriter [options] INPUT.fq[.gz] OUTPUT.zlk
//
// Options:
//   --block-reads N        reads per block (default 1000)
//   --seq-codec C          0 nucleotide context model (default), 3 reflzma
//   --cm-order K           context-model order 1..11 (default 11)
//   --quality-mode M       0, 1 (default), 3, 4, 5, 6
//   --max-reads N          use only the first N reads
//   --first-word-names     cut every name at its first space
//   --passphrase P         encrypt (Argon2id m=--m-cost KiB, t=--t-cost, lanes=--lanes)
//   --m-cost N --t-cost N --lanes N
//   --global-reference S   store a global reference; S = contigs joined by ','
//   --no-end-marker        end the blocks without the marker (footer follows)
//   --damage KIND:BLOCK    one damage (repeatable); KIND is one of
//                          frame-magic, frame-length, frame-crc, payload-byte
//                          (stored bytes, after the frame is written), or
//                          names-digest, sequence-digest, quality-digest,
//                          quality-stream, record-count (block contents, with
//                          the frame CRC and encryption still right)
//   --quality-from BLOCK:FILE  store FILE's bytes as that block's quality
//                          stream (digests and CRCs still right otherwise)
//   --quality-digest-of BLOCK:FILE  store as that block's quality digest the
//                          digest of FILE's bytes as its qualities (with the
//                          block's read lengths): with --quality-from, a stream
//                          that decodes to other qualities passes the digest
//   --truncate N           keep only the first N bytes of the archive
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/fastq.h"

namespace {

using zelk::test::Bytes;

int usage(const char* msg) {
    std::fprintf(stderr, "zelk_testwriter: %s\nusage: zelk_testwriter [options] INPUT.fq[.gz] OUTPUT.zlk\n", msg);
    return 2;
}

bool parse_u64(const char* s, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') return false;
    out = v;
    return true;
}

struct DamageSpec {
    std::string kind;
    uint64_t block = 0;
};

bool read_file(const std::string& path, Bytes& out) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    unsigned char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(fp);
    std::fclose(fp);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    zelk::test::ArchiveOptions opts;
    opts.reads_per_block = 1000;
    std::vector<DamageSpec> damages;
    std::vector<std::string> positional;
    uint64_t max_reads = UINT64_MAX;
    uint64_t truncate_to = UINT64_MAX;
    bool first_word = false;
    std::vector<std::pair<uint64_t, Bytes>> quality_from;
    std::vector<std::pair<uint64_t, Bytes>> quality_digest_of;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](uint64_t& out) {
            if (i + 1 >= argc || !parse_u64(argv[i + 1], out)) return false;
            ++i;
            return true;
        };
        uint64_t v = 0;
        if (a == "--block-reads") {
            if (!value(v) || v == 0) return usage("--block-reads needs a positive number");
            opts.reads_per_block = v;
        } else if (a == "--seq-codec") {
            if (!value(v) || (v != 0 && v != 3)) return usage("--seq-codec is 0 or 3");
            opts.seq_codec = static_cast<uint8_t>(v);
        } else if (a == "--cm-order") {
            if (!value(v) || v < 1 || v > 11) return usage("--cm-order is 1..11");
            opts.cm_order = static_cast<unsigned>(v);
        } else if (a == "--quality-mode") {
            if (!value(v) || v > 6 || v == 2) return usage("--quality-mode is 0, 1, 3, 4, 5 or 6");
            opts.quality_mode = static_cast<uint8_t>(v);
        } else if (a == "--max-reads") {
            if (!value(max_reads)) return usage("--max-reads needs a number");
        } else if (a == "--first-word-names") {
            first_word = true;
        } else if (a == "--passphrase") {
            if (i + 1 >= argc) return usage("--passphrase needs a value");
            opts.passphrase = std::string(argv[++i]);
        } else if (a == "--m-cost") {
            if (!value(v) || v > UINT32_MAX) return usage("--m-cost needs a number");
            opts.m_cost = static_cast<uint32_t>(v);
        } else if (a == "--t-cost") {
            if (!value(v) || v > UINT32_MAX) return usage("--t-cost needs a number");
            opts.t_cost = static_cast<uint32_t>(v);
        } else if (a == "--lanes") {
            if (!value(v) || v > 255) return usage("--lanes needs a number up to 255");
            opts.lanes = static_cast<uint8_t>(v);
        } else if (a == "--global-reference") {
            if (i + 1 >= argc) return usage("--global-reference needs contigs");
            std::vector<std::string> contigs;
            std::string s = argv[++i];
            size_t start = 0;
            for (;;) {
                size_t comma = s.find(',', start);
                contigs.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            opts.global_reference = contigs;
        } else if (a == "--no-end-marker") {
            opts.end_marker = false;
        } else if (a == "--damage") {
            if (i + 1 >= argc) return usage("--damage needs KIND:BLOCK");
            std::string s = argv[++i];
            size_t colon = s.find(':');
            DamageSpec d;
            if (colon == std::string::npos || !parse_u64(s.c_str() + colon + 1, d.block)) {
                return usage("--damage needs KIND:BLOCK");
            }
            d.kind = s.substr(0, colon);
            static const char* kinds[] = {"frame-magic",     "frame-length",   "frame-crc",
                                          "payload-byte",    "names-digest",   "sequence-digest",
                                          "quality-digest",  "quality-stream", "record-count"};
            bool known = false;
            for (const char* k : kinds) known = known || d.kind == k;
            if (!known) return usage("unknown damage kind");
            damages.push_back(d);
        } else if (a == "--quality-from" || a == "--quality-digest-of") {
            const std::string need = a + " needs BLOCK:FILE";
            if (i + 1 >= argc) return usage(need.c_str());
            std::string s = argv[++i];
            size_t colon = s.find(':');
            uint64_t block = 0;
            if (colon == std::string::npos || !parse_u64(s.substr(0, colon).c_str(), block))
                return usage(need.c_str());
            Bytes bytes;
            if (!read_file(s.substr(colon + 1), bytes)) {
                std::perror(s.c_str() + colon + 1);
                return 1;
            }
            (a == "--quality-from" ? quality_from : quality_digest_of).emplace_back(block, std::move(bytes));
        } else if (a == "--truncate") {
            if (!value(truncate_to)) return usage("--truncate needs a number");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage("expected INPUT and OUTPUT");

    if (FILE* probe = std::fopen(positional[0].c_str(), "rb")) {
        std::fclose(probe);
    } else {
        std::perror(positional[0].c_str());
        return 1;
    }
    std::vector<zelk::test::FastqRead> reads = zelk::test::load_fastq(positional[0], max_reads);
    if (first_word) {
        for (auto& r : reads) r.name = r.name.substr(0, r.name.find(' '));
    }

    opts.tamper_parts = [&](size_t block, zelk::test::BlockParts& p) {
        for (const auto& [b, stream] : quality_from)
            if (b == block) p.quality = stream;
        for (const auto& [b, qualities] : quality_digest_of) {
            if (b != block) continue;
            const size_t first = block * opts.reads_per_block;
            std::vector<uint32_t> lengths;
            for (size_t r = first; r < first + p.record_count; ++r)
                lengths.push_back(static_cast<uint32_t>(reads[r].sequence.size()));
            p.quality_digest = zelk::test::quality_digest_of(lengths, qualities);
        }
        for (const DamageSpec& d : damages) {
            if (d.block != block) continue;
            if (d.kind == "names-digest") p.names_digest ^= 1;
            if (d.kind == "sequence-digest") p.sequence_digest ^= 1;
            if (d.kind == "quality-digest") p.quality_digest ^= 1;
            if (d.kind == "record-count") p.record_count += 1;
            if (d.kind == "quality-stream") {
                for (size_t k = 3; k < p.quality.size(); k += 5) p.quality[k] ^= 0x5A;
            }
        }
    };
    zelk::test::BuiltArchive built;
    try {
        built = zelk::test::build_archive(reads, opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_testwriter: cannot encode: %s\n", e.what());
        return 1;
    }
    Bytes& out = built.bytes;
    for (const DamageSpec& d : damages) {
        if (d.block >= built.frame_offsets.size()) {
            if (d.kind.rfind("frame-", 0) == 0 || d.kind == "payload-byte") return usage("damaged block out of range");
            continue;
        }
        const uint64_t f = built.frame_offsets[d.block];
        if (d.kind == "frame-magic") out[f] = 'X';
        if (d.kind == "frame-length") out[f + 11] = 0x7F;
        if (d.kind == "frame-crc") out[f + 12] ^= 0xFF;
        if (d.kind == "payload-byte") out[f + 16 + (built.frame_sizes[d.block] - 16) / 2] ^= 0x01;
    }
    if (truncate_to < out.size()) out.resize(truncate_to);

    FILE* fp = std::fopen(positional[1].c_str(), "wb");
    if (!fp) {
        std::perror(positional[1].c_str());
        return 1;
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), fp) == out.size();
    if (std::fclose(fp) != 0 || !ok) {
        std::perror(positional[1].c_str());
        return 1;
    }
    std::fprintf(stderr, "zelk_testwriter: %zu reads in %zu blocks, %zu bytes\n", reads.size(),
                 built.frame_offsets.size(), out.size());
    return 0;
}
