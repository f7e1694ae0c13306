/*
 * Checks AES-256-GCM in three ways: against fixed vectors, by sealing and opening again, and by
 * damaging one input at a time. A failed tag must show as AuthenticationError, while inputs of the
 * wrong size must show as std::invalid_argument. The last test compares KeyedCiphers, which keeps
 * contexts between calls, with the free functions, which serve as the reference.
 */
#include "velm_chat/crypto/aes_gcm.h"

#include <gtest/gtest.h>

using namespace velm::chat::crypto;

namespace {

SecureBytes key(const char* hexText) { return SecureBytes(QByteArray::fromHex(hexText)); }

// The fields after the name are hex text, lower case, because the opened plaintext is compared
// with toHex(), which writes lower case. The tag stands apart here but is joined to the ciphertext
// for the calls.
struct GcmCase {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

}  // namespace

// The published 256-bit-key GCM test cases (McGrew and Viega) that use no associated data.
TEST(AesGcm, MatchesThePublishedGcmVectors) {
    const char* k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const GcmCase cases[] = {
        {"empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"four blocks", k15, "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray iv = QByteArray::fromHex(c.iv);
        // The sealed form is the ciphertext with the 16-byte tag directly behind it.
        const QByteArray expected = QByteArray::fromHex(c.ciphertext) + QByteArray::fromHex(c.tag);
        EXPECT_EQ(aes_gcm::sealWithIv(key(c.key), iv, QByteArray::fromHex(c.plaintext)).toHex(), expected.toHex());
        EXPECT_EQ(aes_gcm::open(key(c.key), iv, expected).view().toByteArray().toHex(), QByteArray(c.plaintext));
    }
}

// The same key and text sealed twice must differ in both nonce and output, since a repeated nonce
// under one key breaks GCM. GCM does not pad, so 5 bytes of text give 5 bytes plus the tag.
TEST(AesGcm, SealUsesAFreshNonceAndOpensBack) {
    const SecureBytes k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto a = aes_gcm::seal(k, "hello");
    const auto b = aes_gcm::seal(k, "hello");
    EXPECT_EQ(a.iv.size(), aes_gcm::kIvBytes);
    EXPECT_EQ(a.ciphertextAndTag.size(), 5 + aes_gcm::kTagBytes);
    EXPECT_NE(a.iv, b.iv);
    EXPECT_NE(a.ciphertextAndTag, b.ciphertextAndTag);
    EXPECT_EQ(aes_gcm::open(k, a.iv, a.ciphertextAndTag).view(), QByteArrayView("hello"));
}

TEST(AesGcm, RefusesTamperedInputAndWrongParameters) {
    const SecureBytes k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // Differs from k in its first byte only.
    const SecureBytes other = key("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto sealed = aes_gcm::seal(k, "secret text");
    QByteArray flipped = sealed.ciphertextAndTag;
    // One flipped bit each in the text, the tag and the nonce is enough to make the tag check
    // fail.
    flipped[0] = char(flipped[0] ^ 1);
    QByteArray flippedTag = sealed.ciphertextAndTag;
    flippedTag[flippedTag.size() - 1] = char(flippedTag[flippedTag.size() - 1] ^ 1);
    QByteArray otherIv = sealed.iv;
    otherIv[0] = char(otherIv[0] ^ 1);

    EXPECT_THROW(aes_gcm::open(other, sealed.iv, sealed.ciphertextAndTag), aes_gcm::AuthenticationError);
    EXPECT_THROW(aes_gcm::open(k, sealed.iv, flipped), aes_gcm::AuthenticationError);
    EXPECT_THROW(aes_gcm::open(k, sealed.iv, flippedTag), aes_gcm::AuthenticationError);
    EXPECT_THROW(aes_gcm::open(k, otherIv, sealed.ciphertextAndTag), aes_gcm::AuthenticationError);
    // Too short to hold a tag, so this is refused as a bad argument before any decryption;
    // likewise an 11-byte nonce and a 16-byte key below.
    EXPECT_THROW(aes_gcm::open(k, sealed.iv, sealed.ciphertextAndTag.left(15)), std::invalid_argument);
    EXPECT_THROW(aes_gcm::open(k, sealed.iv.left(11), sealed.ciphertextAndTag), std::invalid_argument);
    EXPECT_THROW(aes_gcm::seal(SecureBytes(16), "x"), std::invalid_argument);
}

// Contexts kept per key must behave exactly as fresh ones: interleaved keys (more than are
// kept), a failed open in between, and texts of every length around the block size.
TEST(AesGcm, KeptContextsSealAndOpenAsFreshOnesDo) {
    aes_gcm::KeyedCiphers ciphers;
    std::vector<SecureBytes> keys;
    // Twenty different keys, more than the 16 that may be kept, so contexts have to be dropped and
    // made again during the rounds.
    for (int i = 0; i < 20; ++i) {
        QByteArray bytes(32, char(i));
        bytes[31] = char(0xa5);
        keys.emplace_back(bytes);
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            // 7 and 20 share no factor, so each round uses every key once, in a scattered order:
            // round 0 takes keys 0, 7, 14, 1, 8 and so on.
            const SecureBytes& k = keys[size_t((i * 7 + round) % 20)];
            // Lengths run from 0 to 19, 16 to 35 and 32 to 51 in the three rounds, so whole
            // blocks, partial blocks and the empty text all occur.
            const QByteArray text(i + round * 16, char('a' + i));
            const auto sealed = ciphers.seal(k, text);
            // Each side opens what the other sealed, so an error shared by one side's seal and
            // open cannot hide.
            EXPECT_EQ(aes_gcm::open(k, sealed.iv, sealed.ciphertextAndTag).view(), QByteArrayView(text));
            const auto fresh = aes_gcm::seal(k, text);
            EXPECT_EQ(ciphers.open(k, fresh.iv, fresh.ciphertextAndTag).view(), QByteArrayView(text));
            const SecureBytes& other = keys[size_t((i * 7 + round + 1) % 20)];
            // The open right after this failure, with the correct key, shows that the failure left
            // nothing behind in the kept contexts.
            EXPECT_THROW(ciphers.open(other, sealed.iv, sealed.ciphertextAndTag), aes_gcm::AuthenticationError);
            EXPECT_EQ(ciphers.open(k, sealed.iv, sealed.ciphertextAndTag).view(), QByteArrayView(text));
        }
    }
    EXPECT_LE(ciphers.size(), 16);
    EXPECT_THROW(ciphers.seal(SecureBytes(16), "x"), std::invalid_argument);
    // The size checks must hold for a key that has already been used as well as for a new one.
    EXPECT_THROW(ciphers.open(keys[0], QByteArray(12, '\0'), QByteArray(15, '\0')), std::invalid_argument);
    ciphers.clear();
    EXPECT_EQ(ciphers.size(), 0);
}
