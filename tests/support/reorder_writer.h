// Test-only writers of the reorder layout, built from its format description:
// the reference stream (methods 0, 1 and 4), read blocks of versions 2, 3
// and 4 (with planners that place reads on their own consensus model or on
// the reference), permutation planes, the flip bitmap, the section run and
// the output digest (one-shot XXH3-64 over the expected records). Nothing
// here includes the decoders' internals or calls their model code; the
// entropy and sequence coders come from the other test encoders and the
// product rANS and names encoders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/archive_writer.h"
#include "support/fastq.h"

namespace zelk::test {

// ---- Reference stream ----

// Method 0: one context-model stream of all contigs.
Bytes reference_nucleotide(const std::vector<std::string>& contigs);
// Method 1: contigs split into blocks of `per_block` contigs.
Bytes reference_blocked(const std::vector<std::string>& contigs, size_t per_block);
// Method 4: refpack. Bytes other than A/C/G/T become exceptions.
Bytes reference_refpack(const std::vector<std::string>& contigs);

// The raw method-4 fields, for damage tests (every field as written).
struct RefpackFields {
    uint64_t n_contigs = 0;
    Bytes lens_raw;  // varints of the contig lengths
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint8_t>> exceptions;  // (delta, byte)
    Bytes packed;                                           // ceil(total / 4) bytes
    std::optional<uint64_t> lens_raw_len;                   // stored raw length (default: lens_raw.size())
};
Bytes refpack_from_fields(const RefpackFields& f);

// ---- Read blocks ----

// The decoded contents of one block, before coding. `tail_reads` (versions
// 2, 3: coded as a context-model stream, the reads' bases concatenated) or
// `tail` (version 4: rANS); `novel` (versions 2, 3).
struct RawReadBlock {
    uint8_t version = 2;
    uint64_t read_count = 0;
    Bytes ops;
    Bytes selectors;  // v3 back-references, v4 contig-id deltas (varints)
    Bytes offsets;    // zigzag varints
    Bytes lengths;
    Bytes sub_counts;
    Bytes sub_bytes;
    Bytes sub_positions;
    std::vector<std::string> tail_reads;
    Bytes tail;
    std::vector<std::string> novel;
};

// Codes each section (rANS order 0 or the context model) and frames the block.
Bytes encode_raw_read_block(const RawReadBlock& b);
// Frames already coded sections: version, read count, (varint length, bytes)*.
Bytes frame_read_block(uint8_t version, uint64_t read_count, const std::vector<Bytes>& sections);
// The coded sections of a raw block, in block order.
std::vector<Bytes> coded_sections(const RawReadBlock& b);

void put_varint(Bytes& out, uint64_t v);
void put_zigzag(Bytes& out, int64_t v);

// How many reads each planner placed which way.
struct PlanStats {
    size_t matches = 0, aligned = 0, novel = 0, substitutions = 0, tail_bytes = 0, copied_bytes = 0;
};

// Planners: choose an op per read (Match for a repeat, Aligned when the read
// fits the template near the last offset with few mismatches, else Novel).
RawReadBlock plan_clustered(const std::vector<std::string>& reads, PlanStats* stats = nullptr);
RawReadBlock plan_rescue(const std::vector<std::string>& reads, PlanStats* stats = nullptr);
// Version 4: every non-repeated read is aligned on a reference contig (a
// read not found there goes whole into the tail at the end of a contig).
// `contigs` must not be empty.
RawReadBlock plan_global(const std::vector<std::string>& reads, const std::vector<std::string>& contigs,
                         PlanStats* stats = nullptr);

// Reads sampled along a genome made of the given bases: sorted by position,
// some repeated, some with substitutions or an N, overhanging the end.
std::vector<std::string> sampled_reads(const std::string& genome, size_t count, uint32_t seed);

// ---- Whole archives ----

// The permutation section: positions as four byte planes, rANS-coded.
Bytes permutation_section(const std::vector<uint32_t>& positions);
// One bit per record, least significant first.
Bytes flip_bitmap(const std::vector<bool>& flips);
// Name template bytes: columns of literals and (offset, pad) counters.
struct TemplateCol {
    bool counter = false;
    std::string literal;
    int64_t offset = 0;
    uint64_t pad = 0;
};
Bytes name_template_bytes(const std::vector<TemplateCol>& cols);
std::string render_name(const std::vector<TemplateCol>& cols, uint64_t n);

// XXH3-64 of records fed as the output digest describes.
uint64_t output_digest_of(std::span<const FastqRead> records);

struct ReorderArchiveSpec {
    bool keep_order = false;             // flag 0x04
    uint8_t read_version = 2;            // 2, 3, 4 (4 needs a reference)
    std::optional<std::vector<std::string>> reference;  // flag 0x20
    uint8_t reference_method = 0;        // 0, 1, 4
    std::optional<std::vector<TemplateCol>> name_template;
    size_t chunks = 3;                   // chunk_count
    // Sequences and names/qualities are split into chunks at different
    // places when set (only totals must agree).
    bool uneven_splits = true;
    std::vector<bool> flips;             // by input index; missing: not flipped
    std::vector<size_t> stored_order;    // stored index -> input index; empty: identity
    // Damage knobs.
    std::optional<uint64_t> stored_digest;
    std::optional<uint64_t> stored_read_count;
    std::function<void(std::vector<Bytes>& seq_blocks, std::vector<Bytes>& name_blocks,
                       std::vector<Bytes>& quality_blocks)>
        tamper_chunks;
    std::optional<Bytes> digest_payload;  // raw payload of the digest section
    std::optional<Bytes> permutation_payload;
    std::optional<Bytes> flip_payload;
    uint64_t required_features = 0;
    Bytes header_extensions;  // the header's extension region
    uint8_t extra_flags = 0;
};

struct BuiltReorderArchive {
    Bytes bytes;
    std::vector<FastqRead> expected;  // records in output order
    std::string fastq;                // their FASTQ text
    uint64_t digest = 0;
    // Offsets of each section's framed slice in `bytes`, by label.
    std::vector<std::pair<std::string, uint64_t>> sections;
    uint64_t section_offset(const std::string& label) const;
};

BuiltReorderArchive build_reorder_archive(const std::vector<FastqRead>& reads, const ReorderArchiveSpec& spec);

}  // namespace zelk::test
