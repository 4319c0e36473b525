/*
 * Turns each decode error into the text a user sees, and builds the ArchiveError values that carry
 * each kind's numbers or text. Wrapping errors pass through: a names or clustered error that holds
 * a rANS or sequence failure prints that inner message, and ArchiveError::to_string reads the
 * payload alternative that matches its kind. A null detail prints as nothing after the fixed
 * prefix.
 */
#include "bytes/error.h"

#include <cstdio>
#include <cstring>

namespace zelk {

namespace {

// Lowercase hex with a 0x prefix, e.g. 255 -> "0xff"; 32 bytes hold any 64-bit value.
std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Every detail and text pointer passes through here, so a null one still yields a message.
const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

std::string RansError::to_string() const { return std::string("malformed rANS stream: ") + or_empty(detail); }

std::string NamesError::to_string() const {
    // A rANS failure inside the names stream reports as a rANS error, not under the name-stream
    // prefix.
    if (kind == Kind::Rans) return rans.to_string();
    return std::string("malformed name stream: ") + or_empty(detail);
}

std::string SeqError::to_string() const { return std::string("malformed sequence stream: ") + or_empty(detail); }

std::string LrOverlapError::to_string() const { return "malformed lroverlap block"; }

std::string QualityError::to_string() const {
    switch (kind) {
        case Kind::Malformed:
            return std::string("malformed fqzcomp stream: ") + or_empty(detail);
        case Kind::AlphabetSizeOutOfRange:
            // value is the alphabet size that was read; only 1 to 94 is allowed.
            return "quality alphabet size " + std::to_string(value) + " out of range (must be 1-94)";
        case Kind::UnsupportedContextMode:
            return "unsupported quality context mode " + std::to_string(value) + "; this archive needs a newer zelk";
        case Kind::UnsupportedChunkVariant:
            return "unsupported quality chunk variant " + std::to_string(value) + "; this archive needs a newer zelk";
    }
    // Reached only when kind holds a value outside the enumerators handled above.
    return "malformed fqzcomp stream";
}

std::string ReorderError::to_string() const {
    switch (kind) {
        case Kind::Rans:
            return rans.to_string();
        case Kind::Seq:
            return seq.to_string();
        case Kind::Malformed:
            // Malformed falls out of the switch to share the clustered-stream text with any other
            // kind value.
            break;
    }
    return std::string("malformed clustered stream: ") + or_empty(detail);
}

std::string CryptoError::to_string() const {
    if (kind == Kind::KeyDerivation) return "key derivation failed: " + message;
    // Every kind but KeyDerivation gets this fixed text, which does not say whether the passphrase
    // or the data was at fault; message is ignored.
    return "decryption failed: wrong passphrase, or the data is corrupted or tampered";
}

std::string IoError::to_string() const {
    if (os_errno != 0) {
        char buf[256];
        // GNU strerror_r returns the text, which may or may not live in buf.
        const char* text = strerror_r(os_errno, buf, sizeof buf);
        return std::string(text) + " (os error " + std::to_string(os_errno) + ")";
    }
    // With no OS error number, the stored message is the whole text.
    return message;
}

ArchiveError ArchiveError::unsupported_version(uint8_t major, uint8_t minor) {
    // Factories put their numbers in a and b and any text in text, and to_string reads them back
    // in the same slots.
    return ArchiveError(ErrorKind::UnsupportedVersion, Numbers{major, minor, nullptr});
}
ArchiveError ArchiveError::unsupported_features(uint64_t bits) {
    return ArchiveError(ErrorKind::UnsupportedFeatures, Numbers{bits, 0, nullptr});
}
ArchiveError ArchiveError::unsupported_critical_extension(uint8_t tag) {
    return ArchiveError(ErrorKind::UnsupportedCriticalExtension, Numbers{tag, 0, nullptr});
}
ArchiveError ArchiveError::unsupported_header_flags(uint8_t bits) {
    return ArchiveError(ErrorKind::UnsupportedHeaderFlags, Numbers{bits, 0, nullptr});
}
ArchiveError ArchiveError::unsupported_codec(const char* stream, uint8_t method) {
    // The method goes in a and the stream name in text, e.g. ("quality", 3) -> "unsupported zelk
    // quality codec method 3; upgrade zelk".
    return ArchiveError(ErrorKind::UnsupportedCodec, Numbers{method, 0, stream});
}
ArchiveError ArchiveError::crc_mismatch(std::string what) {
    // The only factory here with a string payload, read back by the CrcMismatch case.
    ArchiveError e(ErrorKind::CrcMismatch);
    e.payload_ = std::move(what);
    return e;
}
ArchiveError ArchiveError::malformed(const char* text) {
    return ArchiveError(ErrorKind::Malformed, Numbers{0, 0, text});
}
ArchiveError ArchiveError::unsupported_encryption_version(uint8_t v) {
    return ArchiveError(ErrorKind::UnsupportedEncryptionVersion, Numbers{v, 0, nullptr});
}

std::string ArchiveError::to_string() const {
    // Null unless the payload is Numbers; only the kinds built by the Numbers factories
    // dereference it.
    const Numbers* n = std::get_if<Numbers>(&payload_);
    switch (kind_) {
        case ErrorKind::Io:
            // The std::get calls require the payload alternative to match the kind, or they throw
            // std::bad_variant_access.
            return std::get<IoError>(payload_).to_string();
        case ErrorKind::BadMagic:
            return "not an zelk container (bad magic)";
        case ErrorKind::UnsupportedVersion:
            return "unsupported zelk format version " + std::to_string(n->a) + "." + std::to_string(n->b) +
                   " (this build reads " + std::to_string(kSupportedMajorVersion) + ".x)";
        case ErrorKind::UnsupportedFeatures:
            return "zelk archive requires unsupported features (bits " + hex(n->a) + "); upgrade zelk";
        case ErrorKind::UnsupportedCriticalExtension:
            return "zelk archive has an unsupported critical header extension (tag " + hex(n->a) + "); upgrade zelk";
        case ErrorKind::UnsupportedHeaderFlags:
            return "zelk archive uses unsupported header flags (bits " + hex(n->a) + "); upgrade zelk";
        case ErrorKind::UnsupportedCodec:
            return std::string("unsupported zelk ") + or_empty(n->text) + " codec method " + std::to_string(n->a) +
                   "; upgrade zelk";
        case ErrorKind::Truncated:
            return "truncated zelk stream";
        case ErrorKind::CrcMismatch:
            return "corrupted zelk data: " + std::get<std::string>(payload_) + " (crc mismatch)";
        case ErrorKind::Malformed:
            return std::string("malformed zelk block: ") + or_empty(n->text);
        case ErrorKind::NameStream:
            return std::get<NamesError>(payload_).to_string();
        case ErrorKind::SequenceStream:
            return std::get<SeqError>(payload_).to_string();
        case ErrorKind::QualityStream:
            return std::get<QualityError>(payload_).to_string();
        case ErrorKind::ClusteredStream:
            return std::get<ReorderError>(payload_).to_string();
        case ErrorKind::LrOverlap:
            return std::get<LrOverlapError>(payload_).to_string();
        case ErrorKind::Crypto:
            return std::get<CryptoError>(payload_).to_string();
        case ErrorKind::PassphraseRequired:
            return "archive is encrypted; a passphrase is required";
        case ErrorKind::UnsupportedEncryptionVersion:
            return "zelk archive uses an unsupported encryption scheme version " + std::to_string(n->a) +
                   "; upgrade zelk";
        case ErrorKind::EncryptedRandomAccess:
            return "column-projection random access is not supported on encrypted archives; decode the whole "
                   "archive instead";
    }
    // Reached only when kind_ holds a value outside the enumerators handled above.
    return "unknown zelk error";
}

}  // namespace zelk
