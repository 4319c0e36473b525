// The error vocabulary of the whole library.
//
// Every codec has its own small error type; the archive layer wraps each one,
// unchanged, in `ArchiveError`, which renders the one message the user sees.
// They all live here, at the bottom of the layer order, because the sequence
// dispatch and the reorder decoders already return `ArchiveError` while the
// archive error must carry every codec's error.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "bytes/result.h"

namespace zelk {

// rANS codec: every decode failure is `Malformed` with a static text.
struct RansError {
    const char* detail;
    std::string to_string() const;
};

// Names stream: a malformed structure, or a failing rANS block.
struct NamesError {
    enum class Kind : uint8_t { Malformed, Rans };
    Kind kind;
    const char* detail;  // Malformed: static text
    RansError rans{nullptr};

    static NamesError malformed(const char* d) { return {Kind::Malformed, d, {nullptr}}; }
    static NamesError from_rans(RansError r) { return {Kind::Rans, nullptr, r}; }
    std::string to_string() const;
};

// Nucleotide context model, reflzma and its container.
struct SeqError {
    const char* detail;
    std::string to_string() const;
};

// Long-read codecs, their framings and the global reference framing.
struct LrOverlapError {
    std::string to_string() const;
};

struct QualityError {
    enum class Kind : uint8_t { Malformed, AlphabetSizeOutOfRange, UnsupportedContextMode, UnsupportedChunkVariant };
    Kind kind;
    const char* detail = nullptr;  // Malformed
    uint64_t value = 0;            // the offending size, mode or variant

    static QualityError malformed(const char* d) { return {Kind::Malformed, d, 0}; }
    static QualityError alphabet_size(uint64_t n) { return {Kind::AlphabetSizeOutOfRange, nullptr, n}; }
    static QualityError context_mode(uint8_t m) { return {Kind::UnsupportedContextMode, nullptr, m}; }
    static QualityError chunk_variant(uint8_t v) { return {Kind::UnsupportedChunkVariant, nullptr, v}; }
    std::string to_string() const;
};

struct ReorderError {
    enum class Kind : uint8_t { Malformed = 0, Rans = 1, Seq = 2 };
    Kind kind;
    const char* detail = nullptr;
    RansError rans{nullptr};
    SeqError seq{nullptr};

    static ReorderError malformed(const char* d) { return {Kind::Malformed, d, {nullptr}, {nullptr}}; }
    static ReorderError from_rans(RansError r) { return {Kind::Rans, nullptr, r, {nullptr}}; }
    static ReorderError from_seq(SeqError s) { return {Kind::Seq, nullptr, {nullptr}, s}; }
    std::string to_string() const;
};

struct CryptoError {
    enum class Kind : uint8_t { KeyDerivation, DecryptionFailed };
    Kind kind;
    std::string message;  // KeyDerivation: the key-derivation function's refusal

    static CryptoError key_derivation(std::string m) { return {Kind::KeyDerivation, std::move(m)}; }
    static CryptoError decryption_failed() { return {Kind::DecryptionFailed, {}}; }
    std::string to_string() const;
};

// An I/O failure: an operating-system error number, or a message of its own
// ("failed to fill whole buffer", "record receiver dropped", ...).
struct IoError {
    int os_errno = 0;     // nonzero: an OS error
    std::string message;  // used when os_errno == 0

    static IoError from_errno(int e) { return {e, {}}; }
    static IoError other(std::string m) { return {0, std::move(m)}; }
    std::string to_string() const;
};

enum class ErrorKind : uint8_t {
    Io = 0,
    BadMagic = 1,
    UnsupportedVersion = 2,
    UnsupportedFeatures = 3,
    UnsupportedCriticalExtension = 4,
    UnsupportedHeaderFlags = 5,
    UnsupportedCodec = 6,
    Truncated = 7,
    CrcMismatch = 8,
    Malformed = 9,
    NameStream = 11,
    SequenceStream = 12,
    QualityStream = 13,
    ClusteredStream = 14,
    LrOverlap = 15,
    Crypto = 17,
    PassphraseRequired = 18,
    UnsupportedEncryptionVersion = 19,
    EncryptedRandomAccess = 20,
};

constexpr uint8_t kSupportedMajorVersion = 1;

class ArchiveError {
public:
    // Payload-free kinds and the small numeric payloads.
    static ArchiveError bad_magic() { return ArchiveError(ErrorKind::BadMagic); }
    static ArchiveError unsupported_version(uint8_t major, uint8_t minor);
    static ArchiveError unsupported_features(uint64_t bits);
    static ArchiveError unsupported_critical_extension(uint8_t tag);
    static ArchiveError unsupported_header_flags(uint8_t bits);
    static ArchiveError unsupported_codec(const char* stream, uint8_t method);
    static ArchiveError truncated() { return ArchiveError(ErrorKind::Truncated); }
    static ArchiveError crc_mismatch(std::string what);
    static ArchiveError malformed(const char* text);
    static ArchiveError passphrase_required() { return ArchiveError(ErrorKind::PassphraseRequired); }
    static ArchiveError unsupported_encryption_version(uint8_t v);
    static ArchiveError encrypted_random_access() { return ArchiveError(ErrorKind::EncryptedRandomAccess); }

    // Codec and I/O errors convert implicitly into their kind.
    ArchiveError(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}
    ArchiveError(NamesError e) : kind_(ErrorKind::NameStream), payload_(e) {}
    ArchiveError(SeqError e) : kind_(ErrorKind::SequenceStream), payload_(e) {}
    ArchiveError(QualityError e) : kind_(ErrorKind::QualityStream), payload_(e) {}
    ArchiveError(ReorderError e) : kind_(ErrorKind::ClusteredStream), payload_(e) {}
    ArchiveError(LrOverlapError e) : kind_(ErrorKind::LrOverlap), payload_(e) {}
    ArchiveError(CryptoError e) : kind_(ErrorKind::Crypto), payload_(std::move(e)) {}

    ErrorKind kind() const { return kind_; }
    // The one message of this error, as users see it.
    std::string to_string() const;

    // Payload access for callers and tests that need more than the text.
    const IoError* io() const { return std::get_if<IoError>(&payload_); }
    template <typename P>
    const P* payload() const { return std::get_if<P>(&payload_); }

private:
    struct Numbers {
        uint64_t a = 0;
        uint64_t b = 0;
        const char* text = nullptr;
    };
    explicit ArchiveError(ErrorKind k) : kind_(k), payload_(Numbers{}) {}
    ArchiveError(ErrorKind k, Numbers n) : kind_(k), payload_(n) {}

    ErrorKind kind_;
    std::variant<Numbers, std::string, IoError, NamesError, SeqError, QualityError, ReorderError,
                 LrOverlapError, CryptoError>
        payload_;
};

template <typename T>
using ArchiveResult = Result<T, ArchiveError>;

}  // namespace zelk
