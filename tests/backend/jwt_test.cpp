/*
 * Checks the dev server's token signing and its start-up settings. Tokens made by signJwt go
 * through verifyJwt with a clock value passed in, so expiry is tested without waiting. The
 * settings tests cover the signing secret kept on disk, the command line and the public address; a
 * refusal is an exception from loadSigningSecret and an empty optional from the two parsers.
 */
#include "backend/devserver/jwt.h"
#include "backend/devserver/server_config.h"
#include "tests/support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace velm::devserver;
using Status = JwtCheck::Status;

namespace {

// The token with the last character of its signature moved by delta within the
// base64url alphabet.
QByteArray signatureEndingIn(QByteArray token, int delta) {
    // The token's last character must be in this alphabet, since indexOf gives -1 otherwise. The
    // sum wraps, so with delta 1 an underscore becomes 'A'.
    static const QByteArray kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const qsizetype at = kAlphabet.indexOf(token.back());
    token.back() = kAlphabet[(at + delta) % kAlphabet.size()];
    return token;
}

}  // namespace

TEST(Jwt, SignsAndVerifiesHs256) {
    const QByteArray secret(40, 's');
    const QJsonObject claims{{"sub", "u1"}, {"role", "authenticated"}, {"exp", 1000}};
    const QByteArray token = signJwt(claims, secret);
    EXPECT_TRUE(token.startsWith("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));

    QByteArray tampered = token;
    // The third character of the claims segment changes to 'A', or to 'B' where it already is 'A',
    // so the token differs whatever the claims encode to.
    tampered[tampered.indexOf('.') + 3] = tampered[tampered.indexOf('.') + 3] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        QByteArray token;
        QByteArray secret;
        qint64 now;
        Status status;
    };
    // The claims expire at 1000: a clock of 999 is still in time and 1000 itself is too late. The
    // "no signature" case keeps its final dot, so it still has three parts with the last one
    // empty.
    const QList<Case> cases{
        {"valid", token, secret, 999, Status::Valid},
        {"at expiry", token, secret, 1000, Status::Expired},
        {"other secret", token, QByteArray(40, 't'), 999, Status::Invalid},
        {"tampered claims", tampered, secret, 999, Status::Invalid},
        {"no signature", token.left(token.lastIndexOf('.') + 1), secret, 999, Status::Invalid},
        {"not a token", "abc", secret, 999, Status::Invalid},
        {"alg none", QByteArray("eyJhbGciOiJub25lIn0.") + token.split('.')[1] + ".", secret, 999, Status::Invalid},
        // Base64url of 32 bytes leaves 2 spare bits in the last character: a changed last
        // character may decode to the same bytes, and must still be refused.
        {"last signature character changed", signatureEndingIn(token, 1), secret, 999, Status::Invalid},
        {"signature with padding", token + "=", secret, 999, Status::Invalid},
        {"no expiry", signJwt({{"sub", "u1"}, {"role", "authenticated"}}, secret), secret, 999, Status::Invalid},
        {"expiry as text", signJwt({{"role", "anon"}, {"exp", "2000"}}, secret), secret, 999, Status::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = verifyJwt(c.token, c.secret, c.now);
        EXPECT_EQ(check.status, c.status);
        if (c.status == Status::Valid) {
            EXPECT_EQ(check.claims, claims);
        }
    }
}

TEST(ServerConfig, KeepsAGeneratedSecretInTheDataFolder) {
    velm::test::TempDir dir(false);
    ServerConfig config;
    config.dataDir = dir.path();
    const QByteArray first = loadSigningSecret(config);
    EXPECT_GE(first.size(), 32);
    // The second call must return the stored secret: a fresh one would make tokens signed before a
    // restart fail to verify.
    EXPECT_EQ(loadSigningSecret(config), first);
    EXPECT_EQ(QFile(dir.file("jwt_secret")).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    QFile custom(dir.file("custom"));
    ASSERT_TRUE(custom.open(QIODevice::WriteOnly));
    custom.write("short");
    // Closing flushes the buffered bytes, so the loader finds them on disk.
    custom.close();
    config.jwtSecretFile = custom.fileName();
    // The data folder still holds a good secret from above, so the throw shows that a named file
    // takes precedence and that its 5 bytes are refused instead of being passed over.
    EXPECT_THROW(loadSigningSecret(config), std::runtime_error);
}

TEST(ServerConfig, ParsesArguments) {
    QString error;
    auto config = parseServerArguments({"velm_devserver", "--data", "/d", "--db", "host=/s", "--port", "5000",
                                        "--token-lifetime", "60", "--schemas", "public"},
                                       &error);
    ASSERT_TRUE(config.has_value()) << error.toStdString();
    EXPECT_EQ(config->port, 5000);
    EXPECT_EQ(config->tokenLifetimeSeconds, 60);
    EXPECT_EQ(config->schemas, QStringList{"public"});
    // In turn: no --db, a port that is not a number, an unknown option, and a lifetime of 0.
    for (const QStringList& bad : {QStringList{"x", "--data", "/d"}, QStringList{"x", "--data", "/d", "--db", "c", "--port", "p"},
                                   QStringList{"x", "--data", "/d", "--db", "c", "--what", "1"},
                                   QStringList{"x", "--data", "/d", "--db", "c", "--token-lifetime", "0"}}) {
        EXPECT_FALSE(parseServerArguments(bad, &error).has_value()) << bad.join(' ').toStdString();
    }
}

// The public address is what profile pictures must start with: a host alone, nothing in
// front of it or after the path that a picture's address could hide behind.
TEST(ServerConfig, APublicUrlIsAnHttpAddressOfAHostAlone) {
    struct Case {
        const char* text;
        std::optional<QString> normalized;
    };
    // Accepted addresses lose their trailing slashes but keep port and path. In the fourth case
    // the text before the @ is user information, so the real host is the one after it.
    const QList<Case> cases{
        {"https://chat.example/", QString("https://chat.example")},
        {"http://127.0.0.1:54321", QString("http://127.0.0.1:54321")},
        {"https://chat.example/backend//", QString("https://chat.example/backend")},
        {"https://good.example@evil.example", std::nullopt},
        {"https://chat.example/?next=evil", std::nullopt},
        {"https://chat.example/#evil", std::nullopt},
        {"ftp://chat.example", std::nullopt},
        {"chat.example", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizedPublicUrl(c.text), c.normalized);
    }
}
