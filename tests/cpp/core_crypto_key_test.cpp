// Key derivation and authenticated decryption, checked against libsodium and
// libargon2 called directly (the writer's side of the scheme).
#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/container/crypto.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed salt and nonce base make every derivation repeatable. 64 KiB, one pass and one lane keep
// Argon2 fast.
EncryptionParams test_params() {
    EncryptionParams p;
    for (int i = 0; i < 16; ++i) {
        p.salt[i] = static_cast<uint8_t>(i * 7 + 1);
        p.nonce_base[i] = static_cast<uint8_t>(0xA0 + i);
    }
    p.m_cost = 64;
    p.t_cost = 1;
    p.lanes = 1;
    return p;
}

// Computes the reference key straight from libargon2 as Argon2id with a 32-byte output, so
// derive_key is checked against an outside implementation.
std::array<uint8_t, 32> reference_key(const std::string& pw, const EncryptionParams& p) {
    std::array<uint8_t, 32> out{};
    int rc = argon2id_hash_raw(p.t_cost, p.m_cost, p.lanes, pw.data(), pw.size(), p.salt.data(), 16, out.data(), 32);
    EXPECT_EQ(rc, ARGON2_OK);
    return out;
}

// Encrypts like an archive writer: nonce = base[0..4) || LE64(counter),
// aad = label || base || LE64(counter); output ciphertext || tag.
Bytes seal(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& base, const char* label,
           uint64_t counter, const Bytes& plain) {
    // The 12-byte nonce is 4 base bytes followed by the counter in little-endian. Counter 5 gives
    // the bytes 05 00 00 00 00 00 00 00.
    uint8_t nonce[12];
    std::memcpy(nonce, base.data(), 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    // Only the first 8 bytes of the label enter the aad, so every label passed in must be at least
    // 8 bytes long.
    Bytes aad(label, label + 8);
    aad.insert(aad.end(), base.begin(), base.end());
    for (int i = 0; i < 8; ++i) aad.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    // The detached call writes the ciphertext first and then the 16-byte tag, so the output is
    // plain.size() + 16 bytes.
    Bytes out(plain.size() + 16);
    unsigned long long maclen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &maclen, plain.data(),
                                                       plain.size(), aad.data(), aad.size(), nullptr, nonce,
                                                       key.data());
    return out;
}

// The span views the string's bytes without copying, so the string must outlive every use of the
// span.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CryptoKey, derived_key_matches_argon2id_v13) {
    const EncryptionParams p = test_params();
    // The passphrases include the empty one and a 3-byte one with an embedded NUL. The NUL case
    // fails unless derive_key uses the span length rather than stopping at the first zero byte.
    for (const std::string pw : {std::string("correct horse"), std::string(), std::string("p\0w", 3)}) {
        auto ctx = derive_key(as_bytes(pw), p);
        ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
        auto want = reference_key(pw, p);
        EXPECT_EQ(0, std::memcmp(ctx->key(), want.data(), 32)) << "passphrase of " << pw.size() << " bytes";
        EXPECT_EQ(ctx->nonce_base(), p.nonce_base);
    }
}

TEST(CryptoKey, argon2_refusals_become_key_derivation_errors) {
    struct Case {
        uint32_t m_cost, t_cost;
        uint8_t lanes;
    };
    // libargon2 itself refuses each case: 4 KiB is under its minimum memory, zero passes, zero
    // lanes, and 8 KiB spread over 2 lanes is under 8 KiB per lane.
    for (const Case c : {Case{4, 1, 1}, Case{64, 0, 1}, Case{64, 1, 0}, Case{8, 1, 2}}) {
        EncryptionParams p = test_params();
        p.m_cost = c.m_cost;
        p.t_cost = c.t_cost;
        p.lanes = c.lanes;
        auto r = derive_key(as_bytes("pw"), p);
        ASSERT_FALSE(r.ok()) << c.m_cost << " " << c.t_cost << " " << int(c.lanes);
        EXPECT_EQ(r.error().kind(), ErrorKind::Crypto);
        // rfind with a start of 0 matches only at the front, so this is a prefix check on the
        // message.
        EXPECT_EQ(r.error().to_string().rfind("key derivation failed: ", 0), 0u) << r.error().to_string();
    }
}

// Costs from the header beyond the bounds are refused before Argon2 runs
// (4 GiB of memory, or 2^32 - 1 passes, would otherwise be spent in full);
// the text names the parameter and the bound.
TEST(CryptoKey, costs_beyond_the_bounds_are_refused_before_deriving) {
    struct Case {
        uint32_t m_cost, t_cost;
        uint8_t lanes;
        const char* text;
    };
    // The bounds are m_cost ≤ 2097152 KiB, m_cost × t_cost ≤ 67108864 and t_cost × lanes ≤ 1024.
    // For example, 2097152 × 33 = 69206016 exceeds the product bound, while × 32 would meet it
    // exactly. When several bounds are broken, the m_cost text is the one reported, as the
    // all-maximum case shows.
    const Case cases[] = {
        {4u << 20, 1, 1, "Argon2 m_cost of 4194304 KiB exceeds the bound of 2097152 KiB (2 GiB)"},
        {(2u << 20) + 1, 1, 4, "Argon2 m_cost of 2097153 KiB exceeds the bound of 2097152 KiB (2 GiB)"},
        {UINT32_MAX, UINT32_MAX, 255, "Argon2 m_cost of 4294967295 KiB exceeds the bound of 2097152 KiB (2 GiB)"},
        {8, UINT32_MAX, 1,
         "Argon2 m_cost x t_cost of 8 KiB x 4294967295 passes exceeds the bound of 67108864 KiB-passes (64 GiB x 1 "
         "pass)"},
        {2u << 20, 33, 1,
         "Argon2 m_cost x t_cost of 2097152 KiB x 33 passes exceeds the bound of 67108864 KiB-passes (64 GiB x 1 "
         "pass)"},
        {2048, 257, 4, "Argon2 t_cost x lanes of 257 x 4 exceeds the bound of 1024"},
        {2040, 5, 255, "Argon2 t_cost x lanes of 5 x 255 exceeds the bound of 1024"},
    };
    for (const Case& c : cases) {
        EncryptionParams p = test_params();
        p.m_cost = c.m_cost;
        p.t_cost = c.t_cost;
        p.lanes = c.lanes;
        auto r = derive_key(as_bytes("any password"), p);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::Crypto);
        EXPECT_EQ(r.error().to_string(), std::string("key derivation failed: ") + c.text);
    }
}

// At the bounds the derivation runs (small memory keeps it quick): many
// passes on one lane, passes x lanes = 1024 on four lanes and on 255.
TEST(CryptoKey, costs_at_the_bounds_derive) {
    struct Case {
        uint32_t m_cost, t_cost;
        uint8_t lanes;
    };
    // Each case sits just inside the bounds. 8 × 4096 = 32768 KiB-passes. 256 × 4 = 1024 and 4 ×
    // 255 = 1020 passes × lanes. 2040 KiB over 255 lanes is exactly the 8 KiB per lane that
    // libargon2 requires.
    for (const Case c : {Case{8, 4096, 1}, Case{32, 256, 4}, Case{2040, 4, 255}}) {
        EncryptionParams p = test_params();
        p.m_cost = c.m_cost;
        p.t_cost = c.t_cost;
        p.lanes = c.lanes;
        auto r = derive_key(as_bytes("pw"), p);
        ASSERT_TRUE(r.ok()) << c.m_cost << " " << c.t_cost << " " << int(c.lanes) << ": " << r.error().to_string();
        const std::array<uint8_t, 32> want = reference_key("pw", p);
        EXPECT_EQ(0, std::memcmp(r->key(), want.data(), 32));
    }
}

// A moved-from context must hold an all-zero key, while the destination keeps the original bytes.
TEST(CryptoKey, moved_from_context_holds_no_key) {
    auto r = derive_key(as_bytes("pw"), test_params());
    ASSERT_TRUE(r.ok());
    EncryptionContext a = std::move(r).value();
    std::array<uint8_t, 32> before;
    std::memcpy(before.data(), a.key(), 32);
    EncryptionContext b = std::move(a);
    EXPECT_EQ(0, std::memcmp(b.key(), before.data(), 32));
    const std::array<uint8_t, 32> zero{};
    EXPECT_EQ(0, std::memcmp(a.key(), zero.data(), 32));  // NOLINT: inspecting the moved-from wipe
}

class Decrypt : public ::testing::Test {
protected:
    // sodium_init must run before the libsodium calls in seal. key_ is a copy of the key, so
    // sealing does not depend on the context under test.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto r = derive_key(as_bytes("secret"), test_params());
        ASSERT_TRUE(r.ok());
        ctx_.emplace(std::move(r).value());
        std::memcpy(key_.data(), ctx_->key(), 32);
    }
    std::optional<EncryptionContext> ctx_;
    std::array<uint8_t, 32> key_{};
};

TEST_F(Decrypt, block_round_trips_and_refuses_other_positions) {
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes sealed = seal(key_, ctx_->nonce_base(), BLOCK_AAD_LABEL, 5, plain);
    auto ok = decrypt_block_payload(*ctx_, 5, sealed);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), plain);
    // Counters next to and away from 5 all fail authentication with the same generic message,
    // which does not reveal the cause.
    for (uint64_t other : {0ull, 4ull, 6ull}) {
        auto bad = decrypt_block_payload(*ctx_, other, sealed);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().to_string(), "decryption failed: wrong passphrase, or the data is corrupted or tampered");
    }
    // The global reference's label and counter do not open a block.
    auto as_ref = decrypt_object(*ctx_, GLOBAL_REFERENCE_AAD_LABEL, 5, sealed);
    // The same bytes under a different label must not open, so the label separates object kinds
    // even at equal counters.
    EXPECT_FALSE(as_ref.ok());
}

// Flips one bit in each of the 40 ciphertext bytes and 16 tag bytes, and every one must be
// rejected.
TEST_F(Decrypt, every_flipped_byte_fails) {
    const Bytes plain(40, 0x5A);
    const Bytes sealed = seal(key_, ctx_->nonce_base(), BLOCK_AAD_LABEL, 0, plain);
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes damaged = sealed;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(decrypt_block_payload(*ctx_, 0, damaged).ok()) << "byte " << i;
    }
}

// An empty plaintext seals to the tag alone. Every length from 0 to 15 is too short to hold a tag
// and must be rejected rather than read out of range.
TEST_F(Decrypt, tag_only_payload_and_short_payloads) {
    const Bytes sealed = seal(key_, ctx_->nonce_base(), BLOCK_AAD_LABEL, 2, {});
    ASSERT_EQ(sealed.size(), 16u);
    auto empty = decrypt_block_payload(*ctx_, 2, sealed);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
    for (size_t n = 0; n < 16; ++n) {
        Bytes cut(sealed.begin(), sealed.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(decrypt_block_payload(*ctx_, 2, cut).ok()) << n;
    }
}

TEST_F(Decrypt, wrong_passphrase_fails) {
    const Bytes sealed = seal(key_, ctx_->nonce_base(), BLOCK_AAD_LABEL, 0, {7, 7, 7});
    // The passphrase differs only in the case of its first letter, which is enough to give a key
    // that fails.
    auto other = derive_key(as_bytes("Secret"), test_params());
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(decrypt_block_payload(other.value(), 0, sealed).ok());
}

TEST_F(Decrypt, footer_tag_covers_every_footer_byte) {
    // The footer is 76 bytes of pattern data; its integrity comes from the separate 16-byte tag.
    Bytes footer(60 + 16);
    for (size_t i = 0; i < footer.size(); ++i) footer[i] = static_cast<uint8_t>(i * 13);
    // The footer tag is the tag of an empty message with the footer as aad.
    uint8_t nonce[12];
    std::memcpy(nonce, ctx_->nonce_base().data(), 4);
    // The 8 bytes 0xFF make the counter field 2^64 - 1 in little-endian.
    std::memset(nonce + 4, 0xFF, 8);
    Bytes aad(FOOTER_AAD_LABEL, FOOTER_AAD_LABEL + 8);
    aad.insert(aad.end(), ctx_->nonce_base().begin(), ctx_->nonce_base().end());
    aad.insert(aad.end(), footer.begin(), footer.end());
    std::array<uint8_t, 16> tag{};
    unsigned long long maclen = 0;
    uint8_t none = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(&none, tag.data(), &maclen, &none, 0, aad.data(), aad.size(),
                                                       nullptr, nonce, key_.data());
    EXPECT_TRUE(verify_footer_tag(*ctx_, footer, tag));
    // Flips the top bit of each footer byte in turn, and each flip must break the tag.
    for (size_t i = 0; i < footer.size(); ++i) {
        Bytes damaged = footer;
        damaged[i] ^= 0x80;
        EXPECT_FALSE(verify_footer_tag(*ctx_, damaged, tag)) << i;
    }
}

}  // namespace
}  // namespace zelk
