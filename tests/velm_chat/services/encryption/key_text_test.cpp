/*
 * Pins down which texts decodeBase64 accepts and which bytes they give, and that a refused text
 * throws an error naming the field passed in.
 */
#include "velm_chat/services/encryption/key_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

using velm::chat::encryption::decodeBase64;

// The strict rules received nonces and ciphertexts are held to: padding is optional, but
// only one or two '=' may end a text, and only one whose length is a multiple of four.
TEST(KeyTextTest, Base64IsDecodedStrictly) {
    struct Case {
        QString text;
        std::optional<QByteArray> bytes;
    };
    // Leftover bits that fill no byte are dropped: "QQ" carries 12 bits and gives one byte, "Q"
    // carries 6 and gives none. "QQ=" is refused because its length is 3, and "QUJ-" because the
    // URL-safe alphabet does not count.
    const Case cases[] = {
        {QString(), QByteArray()},
        {QStringLiteral("QUJD"), QByteArray("ABC")},
        {QStringLiteral("QUI="), QByteArray("AB")},
        {QStringLiteral("QQ=="), QByteArray("A")},
        {QStringLiteral("QUI"), QByteArray("AB")},
        {QStringLiteral("QQ"), QByteArray("A")},
        {QStringLiteral("Q"), QByteArray()},
        {QStringLiteral("+/+/"), QByteArray("\xfb\xff\xbf")},
        {QStringLiteral("QQ="), std::nullopt},
        {QStringLiteral("Q==="), std::nullopt},
        {QStringLiteral("QQ=Q"), std::nullopt},
        {QStringLiteral("QQ==QUJD"), std::nullopt},
        {QStringLiteral("QUJD "), std::nullopt},
        {QStringLiteral("QU\nJD"), std::nullopt},
        {QStringLiteral("QUJ-"), std::nullopt},
        {QStringLiteral("QUJé"), std::nullopt},
        {QString(QStringLiteral("QUJ")) + QChar(u'\u0141'), std::nullopt},
        {QString(QStringLiteral("QUJ")) + QChar(u'\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (c.bytes) {
            EXPECT_EQ(decodeBase64(c.text, "iv"), *c.bytes);
        } else {
            try {
                decodeBase64(c.text, "iv");
                // Reached when nothing was thrown; without it a wrongly accepted text would pass
                // unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid base64 in iv");
            }
        }
    }
}
