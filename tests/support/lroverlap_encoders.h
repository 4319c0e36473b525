// Test-only encoders for the long-read sequence codecs: the overlap codec
// (codec bytes 1 and 2) and the tile codec (codec byte 4), written from the
// payload formats on the test range encoder and the rANS encoder. Their
// models and aligner are their own; nothing is shared with the decoders but
// the byte layout, so a misread rule fails a round trip instead of cancelling.
//
// Each codec has two levels:
//  - a spec level (LroSpec / LrtSpec) where the test gives every stored
//    decision itself (decode order, groups, starts, edit scripts, segments),
//    so edge cases and malformed streams can be written on purpose;
//  - a convenience level (encode_lro / encode_lrt) that aligns reads with a
//    banded edit-distance aligner to fill the scripts in.
// The spec level returns the payload as separate fields (LroFields /
// LrtFields) that a test may alter before serialising them.
//
// Bases other than A, C, G, T are coded as 'A' and restored through the
// exception list; references (and copy sources) are read as they are.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::test {

// One edit operation: Match (run of n reference bases), Sub (one base),
// Ins (bases), Del (n reference bases skipped). Symbols as stored: 0..3.
struct EncOp {
    enum Kind : uint8_t { Match = 0, Sub = 1, Ins = 2, Del = 3 };
    Kind kind;
    uint64_t n = 0;     // Match / Del run length
    std::string bases;  // Sub: one base; Ins: the inserted bases
};

// Edit-distance alignment of all of `target` against a prefix of `ref`
// (starting at ref[0], free end), within `band` of the diagonal. Always
// succeeds; never ends with a Del.
std::vector<EncOp> align_to_reference(std::string_view target, std::string_view ref, unsigned band = 64);

// A range sub-stream as stored: declared symbol count and coded bytes.
struct RangeField {
    uint64_t count = 0;
    std::vector<uint8_t> bytes;
};

// Counts of what the encoders wrote, for tests that want every path taken.
struct LrStats {
    uint64_t matches = 0, subs = 0, ins = 0, dels = 0;
    uint64_t literal_reads = 0, aligned_reads = 0, reverse_reads = 0;
    uint64_t copy_segments = 0, literal_runs = 0;
    uint64_t exceptions = 0;
    uint64_t negative_starts = 0;  // start deltas below zero
};

// ---- Overlap codec ------------------------------------------------------------

// Every field of an overlap payload, decoded (the rANS sub-streams hold
// their plain bytes; serialisation rANS-codes them).
struct LroFields {
    std::string magic = "LRO";
    uint8_t mode = 1;
    uint64_t n_reads = 0, total = 0;
    std::vector<uint8_t> lengths;  // varints
    uint64_t n_refs = 0;           // mode 1 only
    std::vector<uint8_t> ref_lengths, ref_bases;
    std::vector<uint8_t> group_sizes, read_ids, read_kinds, strands, starts;
    RangeField ops;
    std::vector<uint8_t> match_lengths;
    RangeField subs, ins;
    std::vector<uint8_t> indel_lengths, literal_codes, exception_deltas, exception_bytes;
};

// One read in decode order.
struct LroRecord {
    uint64_t id = 0;
    bool literal = true;
    uint32_t group = 0;  // groups must be non-decreasing over the records
    uint8_t kind = 0;    // stored kind byte of an aligned read (anything but 1)
    uint64_t start = 0;  // aligned: start on reference `group`
    bool reverse = false;
    std::vector<EncOp> script;  // aligned: the script that rebuilds the (forward) alignment
};

struct LroSpec {
    uint8_t mode = 1;
    std::vector<std::string> reads;  // the output, by read id
    std::vector<std::string> refs;   // mode 1: stored; mode 2: the frame's contigs (not stored)
    std::vector<LroRecord> records;
};

LroFields write_lro_fields(const LroSpec& spec, LrStats* stats = nullptr);
std::vector<uint8_t> serialize_lro(const LroFields& fields);

// Where a read goes: literal (in `group`, default the last one) or aligned
// to reference `ref` at `start`, on the reverse strand when `reverse`.
struct LroPlacement {
    bool aligned = false;
    uint32_t ref = 0;
    uint64_t start = 0;
    bool reverse = false;
    int64_t literal_group = -1;  // -1: the last group
};

// The overlap payload (no codec byte) of `reads` (placements by read id;
// records in read order within each group, so starts may go backwards).
std::vector<uint8_t> encode_lro(uint8_t mode, const std::vector<std::string>& reads,
                                const std::vector<std::string>& refs, const std::vector<LroPlacement>& placements,
                                LrStats* stats = nullptr);

// ---- Tile codec ---------------------------------------------------------------

struct LrtFields {
    std::string magic = "LRT";
    uint8_t version = 1;
    uint64_t n_reads = 0, total = 0;
    std::vector<uint8_t> lengths;
    std::vector<uint8_t> sources, spans, strands, starts, run_lengths;
    RangeField ops;
    std::vector<uint8_t> match_lengths;
    RangeField subs, ins;
    std::vector<uint8_t> indel_lengths, literal_codes, exception_deltas, exception_bytes;
};

// One segment of a read: a literal run (back = 0) of n bases, or a copy of
// n bases from the read `back` places earlier, from `start` on its
// (reverse-complemented when `reverse`) bases. A copy with an empty script
// is aligned by encode; write_lrt_fields codes scripts as given.
struct TileSegment {
    uint64_t back = 0;
    uint64_t n = 0;
    bool reverse = false;
    uint64_t start = 0;
    std::vector<EncOp> script;
};

struct LrtSpec {
    std::vector<std::string> reads;
    std::vector<std::vector<TileSegment>> segments;  // per read
};

LrtFields write_lrt_fields(const LrtSpec& spec, LrStats* stats = nullptr);
std::vector<uint8_t> serialize_lrt(const LrtFields& fields);

// The tile payload (no codec byte). `plans[i]` lists read i's segments
// (scripts left empty are aligned here); a read without a plan is one
// literal run.
std::vector<uint8_t> encode_lrt(const std::vector<std::string>& reads,
                                const std::vector<std::vector<TileSegment>>& plans, LrStats* stats = nullptr);

// ---- Test data helpers ----------------------------------------------------------

std::string revcomp(std::string_view s);

// A copy of `s` with about `rate` of its positions substituted, inserted
// before or deleted (each a third of the time); A/C/G/T only.
std::string mutate_bases(std::string_view s, double rate, std::mt19937_64& rng);

}  // namespace zelk::test
