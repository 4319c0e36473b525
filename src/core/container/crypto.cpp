/*
 * Derives the archive key with Argon2id and opens ChaCha20-Poly1305 objects through libsodium.
 * derive_key screens the header costs with refuse_costs, copies the passphrase into a buffer wiped
 * on exit, runs Argon2id and wraps the 32-byte result in an EncryptionContext, whose key is zeroed
 * on destruction and when moved from. decrypt_object and verify_footer_tag build a nonce with
 * object_nonce and associated data with object_aad from that context, then open the payload with
 * decrypt_payload. derive_key and decrypt_payload call ensure_sodium first.
 */
#include "core/container/crypto.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <string>

namespace zelk {

namespace {

// libsodium must be initialised once before use; sodium_init is idempotent
// and thread-safe, so a function-local static suffices.
void ensure_sodium() {
    static const int once = sodium_init();
    (void)once;
}

// Least significant byte first: 0x0102 is stored as 02 01 00 00 00 00 00 00.
void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Wipes a byte vector's contents before it is released.
struct WipeOnExit {
    std::vector<uint8_t>& v;
    ~WipeOnExit() {
        if (!v.empty()) sodium_memzero(v.data(), v.size());
    }
};

// The costs come from the unauthenticated header, and Argon2 cannot be
// interrupted once started: refuse what no reasonable writer would choose
// before any memory is reserved or any pass is run.
std::optional<std::string> refuse_costs(const EncryptionParams& p) {
    const uint64_t m = p.m_cost, t = p.t_cost, lanes = p.lanes;
    if (m > kArgon2MaxMemoryKiB)
        return "Argon2 m_cost of " + std::to_string(m) + " KiB exceeds the bound of " +
               std::to_string(kArgon2MaxMemoryKiB) + " KiB (2 GiB)";
    // m is already at most 2 GiB here; 1 GiB (1048576 KiB) at 4 passes gives 4194304, under the
    // bound of 67108864.
    if (m * t > kArgon2MaxMemoryPassesKiB)
        return "Argon2 m_cost x t_cost of " + std::to_string(m) + " KiB x " + std::to_string(t) +
               " passes exceeds the bound of " + std::to_string(kArgon2MaxMemoryPassesKiB) +
               " KiB-passes (64 GiB x 1 pass)";
    // A single lane is exempt; t = 300 with 4 lanes gives 1200 and is refused.
    if (lanes > 1 && t * lanes > kArgon2MaxPassLanes)
        return "Argon2 t_cost x lanes of " + std::to_string(t) + " x " + std::to_string(lanes) +
               " exceeds the bound of " + std::to_string(kArgon2MaxPassLanes);
    return std::nullopt;
}

}  // namespace

EncryptionContext::EncryptionContext(const uint8_t key[kKeyLen], const std::array<uint8_t, kNonceBaseLen>& nonce_base)
    : nonce_base_(nonce_base) {
    std::memcpy(key_.data(), key, kKeyLen);
}

// Only the key is wiped from the source; its nonce base stays.
EncryptionContext::EncryptionContext(EncryptionContext&& o) noexcept : key_(o.key_), nonce_base_(o.nonce_base_) {
    sodium_memzero(o.key_.data(), kKeyLen);
}

EncryptionContext& EncryptionContext::operator=(EncryptionContext&& o) noexcept {
    // Without this guard a self-move would zero the object's own key.
    if (this != &o) {
        key_ = o.key_;
        nonce_base_ = o.nonce_base_;
        sodium_memzero(o.key_.data(), kKeyLen);
    }
    return *this;
}

EncryptionContext::~EncryptionContext() { sodium_memzero(key_.data(), kKeyLen); }

ArchiveResult<EncryptionContext> derive_key(std::span<const uint8_t> passphrase, const EncryptionParams& params) {
    ensure_sodium();
    // Refused before any copy of the passphrase or any Argon2 memory is made.
    if (auto refusal = refuse_costs(params)) return make_err(CryptoError::key_derivation(std::move(*refusal)));
    // Argon2 takes the length as 32 bits, so longer input is refused with Argon2's own text.
    if (passphrase.size() > std::numeric_limits<uint32_t>::max()) {
        return make_err(CryptoError::key_derivation(argon2_error_message(ARGON2_PWD_TOO_LONG)));
    }
    std::vector<uint8_t> pwd(passphrase.begin(), passphrase.end());
    // From here every return, success or error, zeroes the copy.
    WipeOnExit wipe_pwd{pwd};
    std::array<uint8_t, kSaltLen> salt = params.salt;
    uint8_t out[kKeyLen] = {0};

    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = kKeyLen;
    // Argon2 refuses a null password pointer even with length 0.
    static uint8_t empty_pwd = 0;
    ctx.pwd = pwd.empty() ? &empty_pwd : pwd.data();
    ctx.pwdlen = static_cast<uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = kSaltLen;
    ctx.secret = nullptr;
    ctx.secretlen = 0;
    ctx.ad = nullptr;
    ctx.adlen = 0;
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost;
    ctx.lanes = params.lanes;
    // One thread per lane.
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;

    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        sodium_memzero(out, sizeof out);
        return make_err(CryptoError::key_derivation(argon2_error_message(rc)));
    }
    // The context copies the key, so the local array can be zeroed on both paths.
    EncryptionContext result(out, params.nonce_base);
    sodium_memzero(out, sizeof out);
    return result;
}

// Only the first 4 bytes of the nonce base are used; counter 1 gives base[0..4) then 01 followed
// by seven zero bytes.
std::array<uint8_t, kNonceLen> object_nonce(const std::array<uint8_t, kNonceBaseLen>& nonce_base, uint64_t counter) {
    std::array<uint8_t, kNonceLen> n{};
    std::memcpy(n.data(), nonce_base.data(), 4);
    put_le64(n.data() + 4, counter);
    return n;
}

std::vector<uint8_t> object_aad(const char* label, const std::array<uint8_t, kNonceBaseLen>& nonce_base,
                                std::span<const uint8_t> suffix) {
    std::vector<uint8_t> aad(8 + kNonceBaseLen + suffix.size());
    // Exactly 8 label bytes are copied; the result is 24 bytes plus the suffix, 32 for a counter
    // suffix.
    std::memcpy(aad.data(), label, 8);
    std::memcpy(aad.data() + 8, nonce_base.data(), kNonceBaseLen);
    if (!suffix.empty()) std::memcpy(aad.data() + 8 + kNonceBaseLen, suffix.data(), suffix.size());
    return aad;
}

std::optional<std::vector<uint8_t>> decrypt_payload(const uint8_t key[kKeyLen], const std::array<uint8_t, kNonceLen>& nonce,
                                                    std::span<const uint8_t> payload, std::span<const uint8_t> aad) {
    ensure_sodium();
    if (payload.size() < kTagLen) return std::nullopt;
    // One copy, decrypted in place; the tag is its last 16 bytes.
    std::vector<uint8_t> buf(payload.begin(), payload.end());
    const size_t clen = buf.size() - kTagLen;
    // With an empty ciphertext, as in the footer check, both message pointers go to a local byte
    // rather than into the tag.
    uint8_t dummy = 0;
    uint8_t* m = clen ? buf.data() : &dummy;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(m, nullptr, clen ? buf.data() : &dummy, clen,
                                                                buf.data() + clen, aad.data(), aad.size(),
                                                                nonce.data(), key);
    if (rc != 0) return std::nullopt;
    // Drops the tag bytes; what remains is the plaintext.
    buf.resize(clen);
    return buf;
}

ArchiveResult<std::vector<uint8_t>> decrypt_object(const EncryptionContext& ctx, const char* label, uint64_t counter,
                                                   std::span<const uint8_t> payload) {
    uint8_t suffix[8];
    // The counter enters both the nonce and the associated data.
    put_le64(suffix, counter);
    std::vector<uint8_t> aad = object_aad(label, ctx.nonce_base(), suffix);
    auto plain = decrypt_payload(ctx.key(), object_nonce(ctx.nonce_base(), counter), payload, aad);
    if (!plain) return make_err(CryptoError::decryption_failed());
    return std::move(*plain);
}

bool verify_footer_tag(const EncryptionContext& ctx, std::span<const uint8_t> serialized_footer,
                       const std::array<uint8_t, kTagLen>& tag) {
    std::vector<uint8_t> aad = object_aad(FOOTER_AAD_LABEL, ctx.nonce_base(), serialized_footer);
    // The tag is opened as a payload with no ciphertext; only whether it verifies matters.
    return decrypt_payload(ctx.key(), object_nonce(ctx.nonce_base(), FOOTER_COUNTER), tag, aad).has_value();
}

}  // namespace zelk
