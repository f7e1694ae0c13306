/*
 * Checks the cryptography with which two devices link. Each side mints an ephemeral scalar, sends
 * its public point as bytes, and derives the run key from its own scalar, the other's point and
 * the link code; the confirmation number is computed from both points and the code. Round trips
 * show that the two sides agree, fixed inputs pin the number's arithmetic, and the remaining tests
 * feed malformed points and base64 text.
 */
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/identity/linking_crypto.h"

#include <gtest/gtest.h>

using namespace velm::chat;
namespace lc = velm::chat::linking_crypto;
using velm::chat::crypto::SecureBytes;

namespace {

TEST(LinkingCrypto, MintsCodesOfTheAlphabetOnly) {
    for (int i = 0; i < 200; ++i) {
        const QString code = lc::mintLinkCode();
        ASSERT_EQ(code.size(), 8);
        for (QChar c : code) EXPECT_TRUE(QLatin1String(ProvisioningOffer::kAlphabet).contains(c)) << code.toStdString();
        // Normalising must leave a minted code unchanged, or the two sides could derive keys from
        // different text.
        EXPECT_EQ(ProvisioningOffer::normaliseRid(code), code);
    }
}

TEST(LinkingCrypto, BothSidesAgreeOnTheRunKeyAndTheNumber) {
    const SecureBytes a = lc::mintEphemeralScalar();
    const SecureBytes b = lc::mintEphemeralScalar();
    const QByteArray pa = lc::publicPointBytes(a);
    const QByteArray pb = lc::publicPointBytes(b);
    // The uncompressed form: one 0x04 byte, then 32 bytes each for X and Y.
    ASSERT_EQ(pa.size(), 65);
    const SecureBytes keyA = lc::runKey(a, lc::publicKeyFromBytes(pb), "K7M2XQ9P");
    const SecureBytes keyB = lc::runKey(b, lc::publicKeyFromBytes(pa), "K7M2XQ9P");
    EXPECT_EQ(keyA.size(), 32);
    EXPECT_TRUE(keyA == keyB);
    // One changed character in the code gives another key, so agreeing on the points is not
    // enough.
    EXPECT_FALSE(keyA == lc::runKey(a, lc::publicKeyFromBytes(pb), "K7M2XQ9Q"));
    const QString number = lc::confirmationNumber(pa, pb, "K7M2XQ9P");
    EXPECT_EQ(number.size(), 6);
    EXPECT_EQ(number, lc::confirmationNumber(pa, pb, "K7M2XQ9P"));
    EXPECT_NE(number, lc::confirmationNumber(pb, pa, "K7M2XQ9P"));  // the order matters (a 1-in-10^6 clash aside)

    const auto sealed = crypto::aes_gcm::seal(keyA, QByteArray("payload"));
    EXPECT_EQ(crypto::aes_gcm::open(keyB, sealed.iv, sealed.ciphertextAndTag).view(), QByteArrayView("payload"));
    QByteArray changed = sealed.ciphertextAndTag;
    // One flipped bit must fail the GCM tag; below, so must a key derived from another code.
    changed[0] = char(changed[0] ^ 1);
    EXPECT_THROW(crypto::aes_gcm::open(keyB, sealed.iv, changed), crypto::aes_gcm::AuthenticationError);
    EXPECT_THROW(crypto::aes_gcm::open(lc::runKey(b, lc::publicKeyFromBytes(pa), "OTHERXXX"), sealed.iv,
                                       sealed.ciphertextAndTag),
                 crypto::aes_gcm::AuthenticationError);
}

TEST(LinkingCrypto, TheRunKeyIsTheRfc5869OutputOfLength32) {
    const SecureBytes a = lc::mintEphemeralScalar();
    const SecureBytes b = lc::mintEphemeralScalar();
    // Rebuilds the key from the lower-level functions, so a change to the label, the code's role
    // or the length shows up here even if both sides still agree.
    const auto shared = crypto::p256::sharedX(a, *crypto::p256::publicPointOf(b));
    const SecureBytes expected = crypto::hkdfSha256(shared->view(), QByteArray("K7M2XQ9P"),
                                                    QByteArrayView(crypto::labels::kLinkingDerivationLabel), 32);
    EXPECT_TRUE(lc::runKey(a, *crypto::p256::publicPointOf(b), "K7M2XQ9P") == expected);
}

TEST(LinkingCrypto, TheNumberIsTheFirstTwentyBitsModuloAMillion) {
    // The top 20 bits, 0xFFFFF, are 1,048,575; modulo 1,000,000 that leaves 48,575, padded to six
    // digits.
    EXPECT_EQ(lc::confirmationNumberOfHash(QByteArray::fromHex("FFFFF0")), "048575");
    EXPECT_EQ(lc::confirmationNumberOfHash(QByteArray::fromHex("000000")), "000000");
    EXPECT_EQ(lc::confirmationNumberOfHash(QByteArray::fromHex("F42400")), "000000");  // 1,000,000 exactly
    EXPECT_EQ(lc::confirmationNumberOfHash(QByteArray::fromHex("0F4240")), "062500");  // the fourth nibble is cut
    EXPECT_EQ(lc::confirmationNumberOfHash(QByteArray::fromHex("00001F")), "000001");
}

TEST(LinkingCrypto, RefusesPointsOffTheCurve) {
    QByteArray point = lc::publicPointBytes(lc::mintEphemeralScalar());
    QByteArray offCurve = point;
    // Changes the lowest bit of Y, so the point no longer satisfies the curve equation for its X.
    offCurve[64] = char(offCurve[64] ^ 1);
    QByteArray atPrime(65, '\0');
    atPrime[0] = 0x04;
    // The field prime of P-256. Coordinates must lie below it, so an X equal to it is the first
    // value out of range.
    const QByteArray p = QByteArray::fromHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    atPrime.replace(1, 32, p);
    // The 33-byte form names a real point, but it is refused because the full 65 bytes are
    // required.
    QByteArray compressed = point.left(33);
    compressed[0] = 0x02;
    for (const QByteArray& bad : {offCurve, atPrime, compressed, QByteArray(65, '\0')}) {
        EXPECT_THROW(lc::publicKeyFromBytes(bad), std::runtime_error) << bad.toHex().toStdString();
    }
    // The unchanged point passes, so the refusals above come from the edits.
    EXPECT_NO_THROW(lc::publicKeyFromBytes(point));
}

TEST(LinkingCrypto, DecodesEveryBase64FormAndRefusesAStrayCharacter) {
    const QByteArray bytes = QByteArray::fromHex("fbff00fe11");
    // The same five bytes as standard text with padding, URL-safe text without it, and text broken
    // by a newline.
    for (const QString& text : {QString("+/8A/hE="), QString("-_8A_hE"), QString("+/8A\n/hE=")}) {
        EXPECT_EQ(lc::decodeBase64Any(text), bytes) << text.toStdString();
    }
    // Five characters leave one over after a group of four; its 6 bits cannot fill a byte.
    EXPECT_THROW(lc::decodeBase64Any("abcde"), ProvisioningFormatError);
    EXPECT_THROW(lc::decodeBase64Any("ab*d"), std::invalid_argument);
}

}  // namespace
