/*
 * Checks HKDF-SHA256 against the RFC 5869 vectors, its limit on output length, and plain SHA-256
 * on two known texts. The extract step is checked on its own through hmacSha256, so a failure
 * shows which half is wrong.
 */
#include "velm_chat/crypto/digest.h"
#include "velm_chat/crypto/hkdf.h"

#include <gtest/gtest.h>

using namespace velm::chat::crypto;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Both ends are included: range(0x00, 0x0c) gives 13 bytes.
QByteArray range(int from, int to) {
    QByteArray out;
    for (int i = from; i <= to; ++i) out.append(char(i));
    return out;
}

// prk is the value between HKDF's two steps, okm the final output of the given length.
struct HkdfCase {
    const char* name;
    QByteArray ikm, salt, info;
    int length;
    QByteArray prk, okm;
};

}  // namespace

TEST(Hkdf, MatchesTheRfc5869Sha256Vectors) {
    const QByteArray ikm22(22, '\x0b');
    const HkdfCase cases[] = {
        {"basic", ikm22, range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
         hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
        {"long inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         hex("06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244"),
         hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
        {"empty salt and info", ikm22, {}, {}, 42,
         hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"),
         hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HKDF takes a missing salt as 32 zero bytes. The HMAC call gets them spelled out;
        // hkdfSha256 gets the empty salt and must do the same itself.
        const QByteArray salt = c.salt.isEmpty() ? QByteArray(32, '\0') : c.salt;
        EXPECT_EQ(hmacSha256(salt, c.ikm).view().toByteArray().toHex(), c.prk.toHex());
        EXPECT_EQ(hkdfSha256(c.ikm, c.salt, c.info, c.length).view().toByteArray().toHex(), c.okm.toHex());
        // A shorter HKDF output is the start of a longer one, so the call without a length is
        // checked against the first 32 bytes.
        EXPECT_EQ(hkdfSha256Bytes(c.ikm, c.salt, c.info).view().toByteArray().toHex(), c.okm.left(32).toHex());
    }
}

TEST(Hkdf, RefusesLengthsBeyondTheRfcLimit) {
    // HKDF numbers its 32-byte blocks with one byte, from 1 to 255, so 8160 bytes is the longest
    // output and 8161 must throw.
    EXPECT_THROW(hkdfSha256("k", "s", "i", 255 * 32 + 1), std::invalid_argument);
    EXPECT_EQ(hkdfSha256("k", "s", "i", 255 * 32).size(), 255 * 32);
}

TEST(Digest, Sha256OfKnownTexts) {
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
