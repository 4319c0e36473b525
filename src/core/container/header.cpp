// Archive header parse. The fixed part is checked before the CRC for magic,
// version and required features (so that a newer format is reported as such),
// and after it for flags and extension records.
#include "core/container/header.h"

#include <cstring>

#include "bytes/endian.h"
#include "core/container/crc.h"

namespace zelk {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* s, size_t n) {
    // Lead bytes C0, C1 and F5 to FF are rejected outright. For E0, ED, F0 and F4 only the second
    // byte's range is narrowed: ED A0 80 fails because A0 > 9F, which would encode a surrogate.
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the buffer is invalid.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // Bytes after the second must all be continuation bytes, 80 to BF.
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

// The labels of one MemberLabels payload, or an empty list when anything about
// it does not fit: labels are advisory and never fail the header.
std::vector<std::string> parse_member_labels(const uint8_t* p, size_t len, uint8_t group_size) {
    // The count byte must equal the group size; each label is a length byte from 1 to
    // MAX_MEMBER_LABEL_LEN followed by UTF-8. With group_size 2, payload 02 01 41 02 42 43 gives
    // "A" and "BC". Bytes after the last label are ignored.
    if (len < 1 || p[0] != group_size) return {};
    const size_t count = p[0];
    std::vector<std::string> labels;
    size_t at = 1;
    for (size_t i = 0; i < count; ++i) {
        // Stops before reading a length byte that lies past the payload.
        if (at >= len) return {};
        const size_t n = p[at++];
        if (n < 1 || n > MAX_MEMBER_LABEL_LEN) return {};
        // Written as n > len - at rather than at + n > len, so the comparison cannot wrap.
        if (n > len - at) return {};
        if (!valid_utf8(p + at, n)) return {};
        labels.emplace_back(reinterpret_cast<const char*>(p + at), n);
        at += n;
    }
    return labels;
}

}  // namespace

// Name used for debugging. Unknown and any value outside the enumerators both reach the final
// return.
const char* platform_debug_name(Platform p) {
    switch (p) {
        case Platform::Illumina: return "Illumina";
        case Platform::Nanopore: return "Nanopore";
        case Platform::PacBio: return "PacBio";
        case Platform::MgiBgi: return "MgiBgi";
        case Platform::Unknown: break;
    }
    return "Unknown";
}

// Human-readable form. Values outside the enumerators fall to "unknown".
const char* platform_display_name(Platform p) {
    switch (p) {
        case Platform::Illumina: return "Illumina";
        case Platform::Nanopore: return "Oxford Nanopore";
        case Platform::PacBio: return "PacBio";
        case Platform::MgiBgi: return "MGI/BGI";
        case Platform::Unknown: break;
    }
    return "unknown";
}

// Lower-case form. Values outside the enumerators fall to "unknown".
const char* platform_lower_name(Platform p) {
    switch (p) {
        case Platform::Illumina: return "illumina";
        case Platform::Nanopore: return "nanopore";
        case Platform::PacBio: return "pacbio";
        case Platform::MgiBgi: return "mgi";
        case Platform::Unknown: break;
    }
    return "unknown";
}

// Codes up to MgiBgi's value are cast directly; any larger code becomes Unknown.
Platform platform_from_code(uint8_t code) {
    return code <= static_cast<uint8_t>(Platform::MgiBgi) ? static_cast<Platform>(code) : Platform::Unknown;
}

// Each record is a type byte, a u16 payload length and the payload. Unknown types without the
// critical bit are skipped. A later record of a known type replaces the earlier one.
ArchiveResult<HeaderExtensions> parse_header_extensions(const uint8_t* region, size_t len, uint8_t group_size) {
    HeaderExtensions ext;
    size_t at = 0;
    while (at < len) {
        const size_t left = len - at;
        // A tail of one or two bytes cannot hold a record head.
        if (left < 3) return make_err(ArchiveError::malformed("truncated header extension record"));
        const uint8_t type = region[at];
        const size_t plen = le16(region + at + 1);
        // plen is at most 65535, so 3 + plen cannot overflow.
        if (3 + plen > left) return make_err(ArchiveError::malformed("header extension record overruns region"));
        const uint8_t* payload = region + at + 3;
        if (type == static_cast<uint8_t>(ExtensionType::MemberLabels)) {
            // A malformed labels record yields an empty list and does not fail the header.
            ext.member_labels = parse_member_labels(payload, plen, group_size);
        } else if (type == static_cast<uint8_t>(ExtensionType::Encryption)) {
            if (plen != ENCRYPTION_RECORD_LEN)
                return make_err(ArchiveError::malformed("encryption header extension has the wrong length"));
            // Payload layout: version byte, salt at 1, nonce base at 17, m_cost at 33, t_cost at
            // 37, lanes at 41.
            if (payload[0] != 1) return make_err(ArchiveError::unsupported_encryption_version(payload[0]));
            EncryptionParams ep;
            std::memcpy(ep.salt.data(), payload + 1, 16);
            std::memcpy(ep.nonce_base.data(), payload + 17, 16);
            ep.m_cost = le32(payload + 33);
            ep.t_cost = le32(payload + 37);
            ep.lanes = payload[41];
            ext.encrypted = true;
            ext.encryption = ep;
        } else if (type & EXTENSION_CRITICAL_BIT) {
            return make_err(ArchiveError::unsupported_critical_extension(type));
        }
        at += 3 + plen;
    }
    return ext;
}

ArchiveResult<ArchiveHeader> read_header(ByteReader& r) {
    // Fixed part, then the extension region, then the CRC, in one buffer so
    // the CRC is computed in one call.
    std::vector<uint8_t> buf(HEADER_LEN);
    {
        auto rd = r.read_exact(buf.data(), HEADER_LEN);
        if (!rd.ok()) {
            // End of input inside the fixed part is Truncated. Past this point, end of input is
            // reported as Io.
            if (rd.error().end_of_input) return make_err(ArchiveError::truncated());
            return make_err(std::move(rd.error().error));
        }
    }
    const uint8_t* h = buf.data();
    if (std::memcmp(h, ARCHIVE_MAGIC.data(), 4) != 0) return make_err(ArchiveError::bad_magic());
    // Only the major version is compared; the minor version is recorded without a check.
    if (h[4] != kSupportedMajorVersion) return make_err(ArchiveError::unsupported_version(h[4], h[5]));
    const uint64_t features = le64(h + 6);
    if (features & ~KNOWN_FEATURES) return make_err(ArchiveError::unsupported_features(features & ~KNOWN_FEATURES));

    // The extension length sits at bytes 19 and 20. The buffer grows so the CRC covers the fixed
    // part and the extensions together.
    const size_t ext_len = le16(h + 19);
    buf.resize(HEADER_LEN + ext_len);
    if (ext_len > 0) {
        auto rd = r.read_exact(buf.data() + HEADER_LEN, ext_len);
        if (!rd.ok()) return make_err(std::move(rd.error().error));  // end of input too: Io
    }
    uint8_t crc_bytes[4];
    {
        auto rd = r.read_exact(crc_bytes, 4);
        if (!rd.ok()) return make_err(std::move(rd.error().error));
    }
    if (crc32c(buf.data(), buf.size()) != le32(crc_bytes)) return make_err(ArchiveError::crc_mismatch("header"));
    // The resize may have moved the buffer, so the pointer taken before it is refreshed.
    h = buf.data();

    const uint8_t flags = h[16];
    if (flags & UNKNOWN_HEADER_FLAGS) return make_err(ArchiveError::unsupported_header_flags(flags & UNKNOWN_HEADER_FLAGS));
    // A stored group size of 0 is treated as 1, and that value is also what the member labels are
    // matched against.
    const uint8_t group_size = h[17] == 0 ? 1 : h[17];

    ZELK_TRY(ext, parse_header_extensions(buf.data() + HEADER_LEN, ext_len, group_size));
    // Checked both ways: the feature bit without the record fails, and so does the record without
    // the bit.
    if (((features & FEATURE_ENCRYPTION) != 0) != ext.encrypted)
        return make_err(ArchiveError::malformed("encryption feature bit and header extension disagree"));

    ArchiveHeader out;
    out.extensions = std::move(ext);
    out.required_features = features;
    // Total bytes consumed by the header, which is where the first block frame begins.
    out.header_len = ext_len + HEADER_LEN + HEADER_CRC_LEN;
    out.major = h[4];
    out.minor = h[5];
    out.seq_order = h[14];
    out.quality_binning = h[15];
    out.flags = flags;
    out.group_size = group_size;
    out.platform = h[18];
    return out;
}

}  // namespace zelk
