/*
 * Checks the offer one device shows to link another, and the result that follows. An offer can
 * come from a typed code, a link URI or a JSON frame, and the tests compare its fields or the
 * sentence carried by the error. Damaged inputs are made by changing one part of a good one, so
 * each refusal has a single cause. Tests that depend on time hold a fake clock for their whole
 * body.
 */
#include "tests/support/fake_clock.h"
#include "velm_chat/models/provisioning.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;

namespace {

const QString kUser = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
const QString kDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Makes key bytes in the shape decodeKey accepts: 65 bytes with 0x04 in front. Callers change one
// argument to get a key that must be refused, either 64 bytes long or starting with 0x02. The size
// must be at least 7, because the bytes at 5 and 6 are written without a check.
QByteArray point(char first = 0x04, int size = 65) {
    QByteArray bytes(size, '\x11');
    bytes[0] = first;
    bytes[5] = char(0xfb);  // gives "+" and "/" in standard base64
    bytes[6] = char(0xff);
    return bytes;
}
QString key() { return QString::fromLatin1(point().toBase64()); }

// Runs the call and returns the sentence of its format error, or "no error" when it finishes.
// Other exception types pass through and fail the test, so a wrong error type is not mistaken for
// a wrong sentence.
QString formatError(const std::function<void()>& call) {
    try {
        call();
    } catch (const ProvisioningFormatError& e) {
        return e.sentence();
    }
    return "no error";
}

// A complete frame that parses as it stands; tests take a copy and spoil or vary single fields.
QJsonObject offerJson() {
    return QJsonObject{{"v", 2},           {"rid", "K7M2XQ9P"}, {"device_id", kDevice},
                       {"eph_pub_new", key()}, {"platform", "windows"}, {"display_name", QJsonValue::Null},
                       {"expires_at", "2030-01-01T10:00:00.000Z"}};
}

TEST(ProvisioningOffer, NormalisesTypedCodesAndRefusesWhatIsNotOne) {
    // Spaces, hyphens, underscores, tabs and line ends are dropped and letters become capitals.
    // Look-alike letters turn into digits: lo9z-iW2k loses its hyphen, l and i become 1 and o
    // becomes 0, giving 109Z1W2K. Exactly eight characters must remain, so seven or nine are
    // refused.
    const struct {
        QString text;
        std::optional<QString> code;
    } cases[] = {
        {"  k7m2 xq9p\n", "K7M2XQ9P"}, {"k7m2-xq9p", "K7M2XQ9P"}, {"lo9z-iW2k", "109Z1W2K"}, {"K7M2_XQ9P\t", "K7M2XQ9P"},
        {"K7M2XQ9", std::nullopt},     {"K7M2XQ9PU", std::nullopt}, {"K7M2XQ9P1", std::nullopt}, {"", std::nullopt},
        {"K7M2XQ9!", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProvisioningOffer::normaliseRid(c.text), c.code) << c.text.toStdString();
}

TEST(ProvisioningOffer, FormatsOnlySixDigitNumbers) {
    EXPECT_EQ(ProvisioningOffer::formatConfirmationNumber("123456"), "123 456");
    // The number is handled as text, so its leading zero survives. Input that is not six digits
    // comes back unchanged instead of raising an error.
    EXPECT_EQ(ProvisioningOffer::formatConfirmationNumber("012345"), "012 345");
    EXPECT_EQ(ProvisioningOffer::formatConfirmationNumber("12345"), "12345");
    EXPECT_EQ(ProvisioningOffer::formatConfirmationNumber("12a456"), "12a456");
}

TEST(ProvisioningOffer, ReadsTypedCodesAndLinkUris) {
    test::FakeClockScope time;
    const ProvisioningOffer typed = ProvisioningOffer::parseLinkText("k7m2-xq9p");
    EXPECT_EQ(typed.rid(), "K7M2XQ9P");
    // A typed code carries only the rid, so these fields stay empty and a reader must not assume
    // they are filled.
    EXPECT_TRUE(typed.userId().isEmpty() && typed.deviceId().isEmpty() && typed.ephPubNew().isEmpty());
    EXPECT_EQ(typed.platform(), "unknown");
    // An offer from a typed code gets three minutes counted from now; the value is exact because
    // the fake clock stands still.
    EXPECT_EQ(typed.timeRemainingMs(), 180000);

    // The user id goes in as capitals and appears in lower case in the URI.
    const ProvisioningOffer made("K7M2XQ9P", kUser.toUpper(), kDevice, key(), QDateTime::currentDateTimeUtc(), "windows");
    const QString uri = made.toUri();
    EXPECT_TRUE(uri.startsWith("velm://link?u=" + kUser + "&d=" + kDevice + "&k=")) << uri.toStdString();
    const QString k = uri.section("k=", 1).section('&', 0, 0);
    // 65 bytes are 21 groups of three and two left over: 84 characters plus 3, with the single
    // padding sign left off.
    EXPECT_EQ(k.size(), 87);
    EXPECT_FALSE(k.contains('='));
    const ProvisioningOffer read = ProvisioningOffer::parseLinkText(uri);
    EXPECT_EQ(read.rid(), made.rid());
    EXPECT_EQ(read.userId(), kUser);
    EXPECT_EQ(read.deviceId(), kDevice);
    EXPECT_EQ(read.ephPubNew(), made.ephPubNew());
    EXPECT_EQ(read.ephPubNewBytes(), point());
}

TEST(ProvisioningOffer, RefusesDamagedTextsWithTheirSentences) {
    test::FakeClockScope time;
    const QString k = QString::fromLatin1(point().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString good = "velm://link?u=" + kUser + "&d=" + kDevice + "&k=" + k + "&r=K7M2XQ9P";
    const QString unreadable = "Could not read that code. Ask the other device for a new code and try again.";
    // A part that is absent or blank is named as missing, so d=%20 counts as missing, while a
    // present but malformed r or user id makes the code damaged. K7M2XQ9U has the right length but
    // is still refused as a typed code. Cutting the key to 84 characters leaves 63 bytes, two too
    // few.
    const struct {
        QString text;
        QString sentence;
    } cases[] = {
        {"", provisioning_text::kNotALinkCode},
        {"velm:K7M2XQ9P", provisioning_text::kNotALinkCode},
        {"https://link?r=K7M2XQ9P", provisioning_text::kNotALinkCode},
        {"K7M2XQ9U", provisioning_text::kWrongTypedCode},
        {QString(good).replace("r=K7M2XQ9P", "r=K7M2"), provisioning_text::kDamagedCode},
        {QString(good).replace(kUser, "not-a-uuid"), provisioning_text::kDamagedCode},
        {QString(good).replace("&r=K7M2XQ9P", ""),
         "That linking code is incomplete (missing \"r\"). Ask the other device for a new code."},
        {QString(good).replace("&d=" + kDevice, "&d=%20"),
         "That linking code is incomplete (missing \"d\"). Ask the other device for a new code."},
        {QString(good).replace(k, k.left(84)), unreadable},
        {QString(good).replace(k, QString::fromLatin1(point(0x02).toBase64())), unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatError([&] { ProvisioningOffer::parseLinkText(c.text); }), c.sentence) << c.text.toStdString();
    }
    // The unchanged text must pass, otherwise the refusals above would prove nothing about their
    // changes.
    EXPECT_EQ(formatError([&] { ProvisioningOffer::parseLinkText(good); }), "no error");
}

TEST(ProvisioningOffer, DecodesAKeyInEveryBase64Form) {
    const QByteArray bytes = point();
    const QString standard = QString::fromLatin1(bytes.toBase64());
    const QString url = QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Guards the test data: without a plus or slash the standard and URL alphabets would give the
    // same letters, and the cases below would not tell them apart.
    ASSERT_TRUE(standard.contains('+') || standard.contains('/'));
    // Covers padded standard text, unpadded URL text, text broken by a newline, and URL text with
    // its padding.
    for (const QString& text : {standard, url, standard.left(40) + "\n" + standard.mid(40), url + "="}) {
        EXPECT_EQ(ProvisioningOffer::decodeKey(text, "x"), bytes) << text.toStdString();
    }
    EXPECT_THROW(ProvisioningOffer::decodeKey(QString::fromLatin1(point(0x04, 64).toBase64()), "x"), ProvisioningFormatError);
}

TEST(ProvisioningOffer, ReadsOfferFramesAndRefusesOtherVersions) {
    const ProvisioningOffer read = ProvisioningOffer::fromJson(offerJson(), kUser);
    EXPECT_EQ(read.userId(), kUser);
    EXPECT_EQ(read.platform(), "windows");
    EXPECT_FALSE(read.displayName());
    EXPECT_EQ(read.expiresAt(), QDateTime(QDate(2030, 1, 1), QTime(10, 0), Qt::UTC));

    QJsonObject upper = offerJson();
    upper["device_id"] = kDevice.toUpper();
    // The version may be text as well as a number, and an empty platform is read as unknown.
    upper["v"] = "2";
    upper["platform"] = "";
    const ProvisioningOffer lowered = ProvisioningOffer::fromJson(upper, kUser);
    EXPECT_EQ(lowered.deviceId(), kDevice);
    EXPECT_EQ(lowered.platform(), "unknown");

    // A lower and a higher version each have a sentence of their own; a version that is no number
    // counts as a damaged message.
    const struct {
        QJsonValue v;
        QString sentence;
    } versions[] = {
        {1, provisioning_text::kOlderVersion},
        {3, provisioning_text::kNewerVersion},
        {"two", provisioning_text::kDamagedMessage},
    };
    for (const auto& c : versions) {
        QJsonObject json = offerJson();
        json["v"] = c.v;
        EXPECT_EQ(formatError([&] { ProvisioningOffer::fromJson(json, kUser); }), c.sentence);
    }
    // The frame itself is good here; the blank user id passed beside it causes the refusal.
    EXPECT_EQ(formatError([&] { ProvisioningOffer::fromJson(offerJson(), " "); }), provisioning_text::kNoAccount);
    QJsonObject noExpiry = offerJson();
    noExpiry["expires_at"] = "soon";
    EXPECT_EQ(formatError([&] { ProvisioningOffer::fromJson(noExpiry, kUser); }), provisioning_text::kDamagedMessage);
    QJsonObject badName = offerJson();
    badName["display_name"] = 5;
    // Null means no name, but a number is an error and is not quietly read as no name.
    EXPECT_THROW(ProvisioningOffer::fromJson(badName, kUser), std::invalid_argument);
}

TEST(ProvisioningOffer, ExpiresExactlyAtItsTimeAndKnowsItsDevice) {
    test::FakeClockScope time;
    // The clock gives microseconds, so it is divided down to milliseconds before one second is
    // added.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(time.clock.nowMicros() / 1000 + 1000, Qt::UTC);
    const ProvisioningOffer offer("K7M2XQ9P", kUser, kDevice, key(), at);
    EXPECT_FALSE(offer.isExpired());
    EXPECT_EQ(offer.timeRemainingMs(), 1000);
    // Lands exactly on the expiry time, which already counts as expired. Five seconds later the
    // remaining time is still 0 and not -5000.
    time.clock.advance(1000);
    EXPECT_TRUE(offer.isExpired());
    EXPECT_EQ(offer.timeRemainingMs(), 0);
    time.clock.advance(5000);
    EXPECT_EQ(offer.timeRemainingMs(), 0);
    // Surrounding spaces and case do not matter in this comparison, and an absent device id does
    // not match.
    EXPECT_TRUE(offer.isSameDeviceAs("  " + kDevice.toUpper() + " "));
    EXPECT_FALSE(offer.isSameDeviceAs(std::nullopt));
    EXPECT_FALSE(offer.debugText().contains(kUser) || offer.debugText().contains(key()));
}

TEST(ProvisioningResult, SaysWhetherItCarriesAHistoryKeyWithoutShowingIt) {
    // An empty key counts as no key. The debug text says only that a key is present, so it can be
    // logged without the key itself.
    EXPECT_FALSE(ProvisioningResult::succeeded("k1", QString("")).hasHistoryTransferKey());
    const auto withKey = ProvisioningResult::succeeded("k1", QString("c2VjcmV0"));
    EXPECT_TRUE(withKey.hasHistoryTransferKey());
    EXPECT_EQ(withKey.debugText(), "ProvisioningResult.success(keyId: k1, historyKey: present)");
    EXPECT_EQ(ProvisioningResult::failure("No.").debugText(), "ProvisioningResult.failure(No.)");
}

}  // namespace
