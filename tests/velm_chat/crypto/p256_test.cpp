/*
 * Checks P-256 key agreement against a published vector and boundary inputs. Scalars go in as
 * SecureBytes, and public points as 65 bytes: a 0x04 prefix, then X and Y of 32 bytes each. A
 * scalar that is zero modulo the group order makes publicPointOf and sharedX return no value,
 * while malformed public keys make fromBytes and fromBase64 throw std::runtime_error. The tests
 * share only the constants and helpers at the top.
 */
#include "velm_chat/crypto/digest.h"
#include "velm_chat/crypto/p256.h"

#include <gtest/gtest.h>

using namespace velm::chat::crypto;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
SecureBytes scalar(const char* hexText) { return SecureBytes(hex(hexText)); }

// RFC 5903, section 8.1 (256-bit random ECP group).
const char* kI = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
const char* kGiX = "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180";
const char* kGiY = "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const char* kR = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const char* kGrX = "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63";
const char* kGrY = "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
const char* kGirX = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

const char* kGX = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char* kGY = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// Both limits serve as inputs: a scalar equal to kOrder counts as zero, and a coordinate equal to
// kPrime is out of range, since valid ones end at p - 1.
const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

QByteArray point(const char* x, const char* y) { return QByteArray(1, '\x04') + hex(x) + hex(y); }

}  // namespace

TEST(P256, MatchesTheRfc5903EcdhVector) {
    const auto gi = p256::publicPointOf(scalar(kI));
    const auto gr = p256::publicPointOf(scalar(kR));
    ASSERT_TRUE(gi && gr);
    EXPECT_EQ(gi->bytes().toHex(), point(kGiX, kGiY).toHex());
    EXPECT_EQ(gr->bytes().toHex(), point(kGrX, kGrY).toHex());

    const auto fromI = p256::sharedX(scalar(kI), p256::PublicPoint::fromBytes(point(kGrX, kGrY)));
    const auto fromR = p256::sharedX(scalar(kR), p256::PublicPoint::fromBytes(point(kGiX, kGiY)));
    ASSERT_TRUE(fromI && fromR);
    EXPECT_EQ(fromI->view().toByteArray().toHex(), QByteArray(kGirX));
    EXPECT_EQ(fromR->view().toByteArray().toHex(), QByteArray(kGirX));
}

TEST(P256, ValidatesPublicKeyBytesWithTheExactTexts) {
    const QByteArray good = point(kGiX, kGiY);
    QByteArray offCurve = good;
    // Turns the last byte of Y from b3 into b2. The only other Y that fits this X is p - Y, which
    // ends in 4c, so the point leaves the curve while both coordinates stay in range.
    offCurve[64] = char(offCurve[64] ^ 1);
    QByteArray compressedPrefix = good;
    compressedPrefix[0] = '\x02';
    const QByteArray allOnes(32, '\xff');

    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error;
    };
    // The texts also fix the order of the checks: a coordinate of p or more is reported as out of
    // range, not as off the curve. (0, 0) is in range but fails the curve equation, whose constant
    // term is not zero.
    const Case cases[] = {
        {"empty", {}, "Invalid public key format"},
        {"64 bytes", good.left(64), "Invalid public key format"},
        {"66 bytes", good + '\0', "Invalid public key format"},
        {"prefix 0x02", compressedPrefix, "Invalid public key format"},
        {"off the curve", offCurve, "Invalid public key: point is not on the P-256 curve"},
        {"all zero coordinates", QByteArray(1, '\x04') + QByteArray(64, '\0'),
         "Invalid public key: point is not on the P-256 curve"},
        {"x equal to p", point(kPrime, kGiY), "Invalid public key: coordinate out of range"},
        {"y equal to p", point(kGiX, kPrime), "Invalid public key: coordinate out of range"},
        {"x above p", QByteArray(1, '\x04') + allOnes + hex(kGiY), "Invalid public key: coordinate out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            p256::PublicPoint::fromBytes(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(p256::PublicPoint::fromBytes(good).bytes(), good);
    EXPECT_EQ(p256::PublicPoint::fromBase64(QString::fromLatin1(good.toBase64())).bytes(), good);
    EXPECT_THROW(p256::PublicPoint::fromBase64("not base64!"), std::runtime_error);
}

TEST(P256, ReducesScalarsModuloTheOrderAndKnowsZero) {
    const QByteArray g = point(kGX, kGY);
    // kOrder ends in 51 and this value in 52, so it reduces to 1 and must give G, just like the
    // one-byte scalar 01.
    const QByteArray orderPlusOne = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552");
    const auto one = p256::publicPointOf(scalar("01"));
    const auto wrapped = p256::publicPointOf(SecureBytes(orderPlusOne));
    ASSERT_TRUE(one && wrapped);
    EXPECT_EQ(one->bytes().toHex(), g.toHex());
    EXPECT_EQ(wrapped->bytes().toHex(), g.toHex());

    struct Case {
        const char* name;
        SecureBytes bytes;
        bool zero;
    };
    const Case cases[] = {
        {"32 zero bytes", SecureBytes(32), true},
        {"the order itself", scalar(kOrder), true},
        {"order plus one", SecureBytes(orderPlusOne), false},
        {"all ones", SecureBytes(QByteArray(32, '\xff')), false},
        {"RFC scalar", scalar(kI), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p256::isZeroScalar(c.bytes), c.zero);
        // All three functions must agree on what zero is. All ones is 2^256 - 1, above the order
        // but below twice the order, so its remainder is not zero.
        EXPECT_EQ(p256::publicPointOf(c.bytes).has_value(), !c.zero);
        EXPECT_EQ(p256::sharedX(c.bytes, p256::PublicPoint::fromBytes(g)).has_value(), !c.zero);
    }
}

TEST(P256, SharedXKeepsLeadingZeroBytes) {
    // Find a multiple of G whose X coordinate begins with a zero byte.
    for (int k = 1; k < 2000; ++k) {
        QByteArray d(32, '\0');
        // The scalar is big-endian: k = 300 is 0x012c, so byte 30 gets 01 and byte 31 gets 2c.
        d[30] = char(k >> 8);
        d[31] = char(k & 0xff);
        const auto x = p256::sharedX(SecureBytes(d), p256::PublicPoint::fromBytes(point(kGX, kGY)));
        ASSERT_TRUE(x);
        ASSERT_EQ(x->size(), 32);
        if (x->data()[0] == 0) {
            const auto pub = p256::publicPointOf(SecureBytes(d));
            // With G as the peer, the shared point is k times G, which is also the public point of
            // k, so both X coordinates must match. mid(1, 32) skips the prefix.
            EXPECT_EQ(pub->bytes().mid(1, 32), x->view().toByteArray());
            return;
        }
    }
    FAIL() << "no multiple with a leading zero byte found";
}

TEST(P256, FingerprintIsTheBase64OfTheSha256OfThe65Bytes) {
    const auto pub = p256::PublicPoint::fromBytes(point(kGX, kGY));
    EXPECT_EQ(pub.fingerprint(), QString::fromLatin1(sha256(point(kGX, kGY)).toBase64()));
    EXPECT_NE(pub.fingerprint(), p256::PublicPoint::fromBytes(point(kGiX, kGiY)).fingerprint());
}
