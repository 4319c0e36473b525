// Passphrase key and authenticated decryption of an encrypted archive.
//
// The archive key is Argon2id (version 0x13, 32-byte output) of the
// passphrase under the salt and costs of the header's encryption record.
// Every protected object (a block payload, the global reference, the footer
// tag) is ChaCha20-Poly1305 (IETF: 12-byte nonce, 16-byte detached tag):
//   nonce = nonce_base[0..4) || LE64(counter)
//   associated data = 8-byte label || nonce_base (16 bytes) || suffix
// where the suffix is LE64(counter) for blocks and the global reference and
// the re-serialised footer body for the footer tag. Because the counter (a
// block's file-order index) is in both the nonce and the associated data, a
// block moved to another position fails to decrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/container/header.h"

namespace zelk {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceBaseLen = 16;
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

inline constexpr char BLOCK_AAD_LABEL[] = "VVQPTNQ7";
inline constexpr char GLOBAL_REFERENCE_AAD_LABEL[] = "OGGVUCS2";
inline constexpr char FOOTER_AAD_LABEL[] = "FXNFLUU7";
inline constexpr uint64_t GLOBAL_REFERENCE_COUNTER = 0xFFFFFFFFFFFFFFFEull;
inline constexpr uint64_t FOOTER_COUNTER = 0xFFFFFFFFFFFFFFFFull;

// The archive key and nonce base of one decode call. Move-only; the key is
// overwritten with zeros when the context is destroyed or moved from. Shared
// read-only by all workers of a decode.
class EncryptionContext {
public:
    EncryptionContext(const uint8_t key[kKeyLen], const std::array<uint8_t, kNonceBaseLen>& nonce_base);
    EncryptionContext(EncryptionContext&& o) noexcept;
    EncryptionContext& operator=(EncryptionContext&& o) noexcept;
    EncryptionContext(const EncryptionContext&) = delete;
    EncryptionContext& operator=(const EncryptionContext&) = delete;
    ~EncryptionContext();

    const uint8_t* key() const { return key_.data(); }
    const std::array<uint8_t, kNonceBaseLen>& nonce_base() const { return nonce_base_; }

private:
    std::array<uint8_t, kKeyLen> key_{};
    std::array<uint8_t, kNonceBaseLen> nonce_base_{};
};

// Bounds on the Argon2 costs of the header, checked before deriving. They
// admit the strongest common presets (1 GiB x 4 passes, 4 to 16 lanes) with
// room to spare: memory at most 2 GiB; memory x passes at most 64 GiB x 1
// pass (the time of one derivation, on one lane); with more than one lane,
// passes x lanes at most 1024, since Argon2 starts a thread per lane four
// times in every pass.
inline constexpr uint64_t kArgon2MaxMemoryKiB = uint64_t{2} << 20;
inline constexpr uint64_t kArgon2MaxMemoryPassesKiB = uint64_t{64} << 20;
inline constexpr uint64_t kArgon2MaxPassLanes = 1024;

// Derives the archive key. The passphrase is borrowed; a private copy is made
// for the derivation and wiped on every path. Costs beyond the bounds above,
// and any refusal of Argon2id (costs or lanes out of its range, memory that
// cannot be reserved, a passphrase of 2^32 bytes or more) are `Crypto`
// KeyDerivation with a text naming the parameter (Argon2's own text for its
// refusals).
ArchiveResult<EncryptionContext> derive_key(std::span<const uint8_t> passphrase, const EncryptionParams& params);

// nonce_base[0..4) || LE64(counter).
std::array<uint8_t, kNonceLen> object_nonce(const std::array<uint8_t, kNonceBaseLen>& nonce_base, uint64_t counter);

// label (8 bytes) || nonce_base || suffix.
std::vector<uint8_t> object_aad(const char* label, const std::array<uint8_t, kNonceBaseLen>& nonce_base,
                                std::span<const uint8_t> suffix);

// ChaCha20-Poly1305 (IETF) open of `payload` = ciphertext || 16-byte tag.
// Returns the plaintext (payload length - 16 bytes) in a new buffer, or
// nothing when the payload is shorter than 16 bytes or the tag does not verify.
std::optional<std::vector<uint8_t>> decrypt_payload(const uint8_t key[kKeyLen], const std::array<uint8_t, kNonceLen>& nonce,
                                                    std::span<const uint8_t> payload, std::span<const uint8_t> aad);

// Decrypts the object under `counter` and `label` with LE64(counter) as the
// associated-data suffix (blocks and the global reference). Failure is
// `Crypto` DecryptionFailed.
ArchiveResult<std::vector<uint8_t>> decrypt_object(const EncryptionContext& ctx, const char* label, uint64_t counter,
                                                   std::span<const uint8_t> payload);

// Block i of the plain layout: counter i, label BLOCK_AAD_LABEL.
inline ArchiveResult<std::vector<uint8_t>> decrypt_block_payload(const EncryptionContext& ctx, uint64_t index,
                                                                 std::span<const uint8_t> payload) {
    return decrypt_object(ctx, BLOCK_AAD_LABEL, index, payload);
}

// True when `tag` authenticates `serialized_footer` (the footer body without
// its tag and CRC) under FOOTER_COUNTER and FOOTER_AAD_LABEL.
bool verify_footer_tag(const EncryptionContext& ctx, std::span<const uint8_t> serialized_footer,
                       const std::array<uint8_t, kTagLen>& tag);

}  // namespace zelk
