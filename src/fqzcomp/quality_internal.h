// Internals of the quality codec shared by its source files and its tests:
// the mode decoders behind decode_qualities and the binary mixing model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "fqzcomp/quality.h"
#include "range/range_coder.h"

namespace zelk::fqz {

using Status = zelk::Status<QualityError>;

inline constexpr uint32_t QUALITY_CONTEXTS = 1u << 18;
inline constexpr uint32_t QUALITY_CONTEXTS_SEQ = 1u << 16;  // mode 1 uses only the lowest 2^16

// A zero-filled table mapped on demand: pages never touched cost nothing.
// `huge_pages`: ask for transparent huge pages (for big tables of long
// streams). data() is null when the mapping failed.
class ZeroedTable {
public:
    ZeroedTable() = default;
    ZeroedTable(size_t bytes, bool huge_pages);
    ~ZeroedTable();
    ZeroedTable(ZeroedTable&& o) noexcept;
    ZeroedTable& operator=(ZeroedTable&& o) noexcept;
    ZeroedTable(const ZeroedTable&) = delete;
    ZeroedTable& operator=(const ZeroedTable&) = delete;
    void* data() const { return data_; }
    // The whole mapping: data() is aligned within it.
    void* mapping() const { return map_; }
    size_t mapping_bytes() const { return map_len_; }

private:
    void* map_ = nullptr;
    size_t map_len_ = 0;
    void* data_ = nullptr;
};

// Zero-filled table memory lent from a process-wide pool. Mapping fresh
// tables for every stream costs a page fault per page touched (two when the
// first touch is a read), kernel time to zero them and, when they are
// unmapped, a TLB shootdown of every thread of the process; whole-archive
// decodes with thousands of streams spent most of their time there. A
// holder must give the region back all zero (it clears what it wrote); the
// pool keeps it idle for a short while (a second unless changed), for the
// next stream or call, and unmaps it once it has gone unused that long.
// Regions of 2 MiB and more ask for transparent huge pages: the models look
// up random slots across megabytes of table.
class PooledTable {
public:
    PooledTable() = default;
    // A region of at least `bytes` zero bytes; data() is null when mapping
    // failed. The region serves the stream decode of the calling thread, or
    // with `sibling`, that of the decode `sibling` serves (a model copied on
    // a worker thread for the chunk of another thread's stream): at a fork,
    // the child keeps the tables of the forking thread's decodes only.
    static PooledTable take(size_t bytes, const PooledTable* sibling = nullptr);
    ~PooledTable() { give_back(); }
    PooledTable(PooledTable&& o) noexcept : mem_(std::move(o.mem_)), capacity_(o.capacity_), owner_(o.owner_) {
        o.capacity_ = 0;
    }
    PooledTable& operator=(PooledTable&& o) noexcept;
    PooledTable(const PooledTable&) = delete;
    PooledTable& operator=(const PooledTable&) = delete;
    void* data() const { return mem_.data(); }
    size_t capacity() const { return capacity_; }

private:
    void give_back();
    ZeroedTable mem_;
    size_t capacity_ = 0;
    const void* owner_ = nullptr;  // marks the thread whose decode the region serves
};

// Idle regions the pool holds now, and their total mapped bytes (tests, benchmarks).
struct PoolStats {
    size_t regions = 0;
    size_t bytes = 0;
    size_t lent = 0;      // regions held by decodes now
    uint64_t maps = 0;    // regions mapped since the process started
    bool purger = false;  // the thread that unmaps expired idle regions runs
};
PoolStats pooled_table_stats();
// Unmaps every idle region now.
void release_pooled_tables();
// How long a region stays idle after its last use (1 s unless changed; 0
// unmaps it when given back). Returns the previous time. Tests.
std::chrono::milliseconds set_idle_keep_time(std::chrono::milliseconds keep);
// True when every idle region reads all zero, as the next holder expects (tests).
bool pooled_tables_zero();

// The texts of the mode decoders' failures.
inline constexpr const char* kSymbolOutsideAlphabet = "decoded symbol outside alphabet";
inline constexpr const char* kSequenceShorter = "sequence shorter than quality lengths";
inline constexpr const char* kOutputTooShort = "quality output range too short";

// 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, anything else 0.
struct BaseCodeTable {
    uint8_t code[256];
    constexpr BaseCodeTable() : code{} {
        code['C'] = code['c'] = 1;
        code['G'] = code['g'] = 2;
        code['T'] = code['t'] = 3;
    }
};
inline constexpr BaseCodeTable kBaseCode{};

// Context model of modes 0 and 1. Appends exactly sum(lengths) bytes to
// `out` (reserved by the caller) on success. `sequence` is null in mode 0.
Status decode_quality_cm(std::span<const uint32_t> lengths, RangeDecoder& rd, std::span<const uint8_t> alphabet,
                         const std::span<const uint8_t>* sequence, std::vector<uint8_t>& out);

// ---- Binary mixing model (binmix.cpp) ----

// Squash/stretch tables, computed once per process (they are constants).
struct MixTables {
    uint16_t squash[4096];
    int16_t stretch[4097];
};
const MixTables& mix_tables();

// Model of modes 3-6. Probabilities are stored as p - 2048 so that zeroed
// memory means "every entry 2048": the tables live in one pooled zeroed
// region, and a bitmap with one bit per table slot records the slots written,
// so that giving the region back, copying a model and resetting a copy move
// only those slots. Slots are numbered T1 first, then T2, then T3.
class MixModel {
public:
    static constexpr uint32_t T1_SLOTS = 0x10000;
    static constexpr uint32_t T2_SLOTS = 0x40000;
    static constexpr uint32_t T3_SLOTS = 0x100000;
    static constexpr uint32_t SLOTS = T1_SLOTS + T2_SLOTS + T3_SLOTS;
    static constexpr uint32_t MIX_HASH_MUL = 0x9E3779B1u;
    static constexpr int32_t WEIGHT_INIT = 21845;

    // A fresh model for an alphabet of `alphabet_size` symbols (1..94);
    // nullptr when the tables cannot be allocated.
    static std::unique_ptr<MixModel> create(unsigned alphabet_size);
    // A full copy (tables and weights); nullptr when allocation fails or this
    // model is itself a copy. This model must outlive the copy and stay
    // unchanged while the copy lives: the copy refers to its written slots.
    std::unique_ptr<MixModel> clone() const;
    // Makes this model, a clone of `source` used since, equal to `source`
    // again, touching only the slots written since the copy or last reset.
    void reset_to(const MixModel& source);
    // Clears the written slots and gives the region back to the pool.
    ~MixModel();
    MixModel(const MixModel&) = delete;
    MixModel& operator=(const MixModel&) = delete;

    unsigned bits() const { return bits_; }
    uint32_t stride() const { return stride_; }

    // Probability (0..4095) of entry `node` of a table slot; for tests.
    uint16_t p1(uint32_t slot, uint32_t node) const { return entry(t1_[slot * stride_ + node]); }
    uint16_t p3(uint32_t slot, uint32_t node) const { return entry(t3_[size_t{slot} * stride_ + node]); }
    int32_t weight(unsigned level, unsigned j) const { return w_[level][j]; }

    // T3's slot of a key.
    static uint32_t t3_slot(uint32_t key) { return (key * MIX_HASH_MUL) >> 12 & (T3_SLOTS - 1); }

private:
    MixModel() = default;
    static uint16_t entry(uint16_t stored) { return static_cast<uint16_t>(static_cast<int16_t>(stored) + 2048); }
    friend struct MixAccess;

    unsigned bits_ = 0;
    uint32_t stride_ = 0;
    PooledTable mem_;
    uint64_t* written_ = nullptr;  // SLOTS bits
    uint16_t* t1_ = nullptr;       // T2 and T3 follow T1 in the same region
    uint16_t* t2_ = nullptr;
    uint16_t* t3_ = nullptr;
    const MixModel* source_ = nullptr;  // the model this one was copied from
    int32_t w_[7][3]{};
};

// Decodes the reads `lengths` from one range-coded segment into `out`,
// adapting `model` (or, `frozen`, only reading it). `sequence` holds the
// reads' bases in read order.
Status mix_decode_reads(MixModel& model, std::span<const uint32_t> lengths, std::span<const uint8_t> segment,
                        std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                        const QualityQuantizers& quant, std::span<uint8_t> out);
Status mix_decode_reads_frozen(const MixModel& model, std::span<const uint32_t> lengths,
                               std::span<const uint8_t> segment, std::span<const uint8_t> sequence,
                               std::span<const uint8_t> alphabet, const QualityQuantizers& quant,
                               std::span<uint8_t> out);

// Modes 3 and 4: one segment, a fresh model.
Status decode_quality_mix(std::span<const uint32_t> lengths, std::span<const uint8_t> payload,
                          std::span<const uint8_t> sequence, std::span<const uint8_t> alphabet,
                          const QualityQuantizers& quant, std::span<uint8_t> out);

// Modes 5 and 6 (chunked.cpp).
Status decode_chunked(std::span<const uint32_t> lengths, uint64_t total, const ChunkTable& table,
                      std::span<const uint8_t> payload, std::span<const uint8_t> sequence,
                      std::span<const uint8_t> alphabet, const QualityQuantizers& quant, std::span<uint8_t> out);

// Chunk boundaries over the m reads after the warmup (k + 1 entries, B[0] = 0,
// B[k] = m), balanced by quality bytes. Exposed for tests.
std::vector<uint64_t> chunk_boundaries(std::span<const uint32_t> after_warmup, uint64_t rest, uint64_t k);

}  // namespace zelk::fqz
