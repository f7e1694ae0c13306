/*
 * Checks the strings that chat previews are built from: type labels, contact names, user labels,
 * shortened message text, mention lists and encryption values. The tests pass values built in
 * place straight to the functions, so they need no database, session or run order. The stored-row
 * test joins label, cut and announcement prefix in one result, so its expectations have to change
 * along with those of the label and cut tests.
 */
#include "velm_chat/services/data/preview_text.h"

#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/models/chat_message.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using namespace chat::preview_text;

TEST(PreviewTextTest, MediaTypeLabels) {
    // "Image" with a capital falls through to the default, so matching is case-sensitive. Plain
    // text and system rows share that default label.
    const std::vector<std::pair<QString, QString>> cases = {
        {"image", "📷 Image"},          {"video", "🎬 Video"},         {"audio", "🎤 Voice message"},
        {"voice", "🎤 Voice message"},  {"voice_note", "🎤 Voice message"}, {"document", "📄 Document"},
        {"gif", "🎞️ GIF"},             {"sticker", "🎨 Sticker"},     {"contact", "👤 Contact"},
        {"text", "Attachment"},        {"system", "Attachment"},       {"Image", "Attachment"},
    };
    for (const auto& [type, label] : cases) EXPECT_EQ(mediaTypeDisplayText(type), label) << type.toStdString();
    // The GIF label carries the variation selector after the film frames.
    EXPECT_EQ(mediaTypeDisplayText("gif").at(2), QChar(0xFE0F));
}

TEST(PreviewTextTest, ContactNames) {
    // One unit past the limit. A 60-unit name stays whole, while 61 units become 57 plus three
    // dots, so the result is again 60 long.
    const QString sixtyOne(61, QLatin1Char('n'));
    const std::vector<std::pair<QString, QString>> cases = {
        {R"({"name":"  Ada  "})", "Ada"},
        {R"({"name":")" + QString(60, QLatin1Char('n')) + "\"}", QString(60, QLatin1Char('n'))},
        {R"({"name":")" + sixtyOne + "\"}", QString(57, QLatin1Char('n')) + "..."},
        {R"({"name":""})", "Contact"},
        {R"({"name":"   "})", "Contact"},
        {R"({"name":7})", "Contact"},
        {R"(["name"])", "Contact"},
        {"not json", "Contact"},
        {"", "Contact"},
    };
    // A wrong value type, a wrong root type, broken JSON and empty input must all give the
    // fallback name instead of an error.
    for (const auto& [content, name] : cases) EXPECT_EQ(contactPreviewName(content), name) << content.toStdString();
}

TEST(PreviewTextTest, UserLabelsPreferNicknameThenDisplayName) {
    chat::User u{};
    u.username = "ada_l";
    u.displayName = "  Ada Lovelace ";
    // A nickname of spaces counts as none, so the trimmed display name is used.
    u.nickname = "  ";
    EXPECT_EQ(localLabelFor(u), "Ada Lovelace");
    u.nickname = " Countess ";
    EXPECT_EQ(localLabelFor(u), "Countess");
    u.nickname.reset();
    u.displayName = " ";
    EXPECT_EQ(localLabelFor(u), "ada_l");
}

TEST(PreviewTextTest, CutsAtOneHundredUnits) {
    // Here the dots come on top of the limit, unlike in contact names: 101 units turn into 100
    // plus 3.
    EXPECT_EQ(cutPreview(QString(100, QLatin1Char('a'))), QString(100, QLatin1Char('a')));
    EXPECT_EQ(cutPreview(QString(101, QLatin1Char('a'))), QString(100, QLatin1Char('a')) + "...");
    // An emoji across the 100th unit goes whole: no lone surrogate before the dots.
    const QString emojiAtTheCut = QString(99, QLatin1Char('a')) + QString::fromUtf8("😀") + "b";
    // The emoji fills units 99 and 100, counted from zero, so a plain cut at 100 would keep just
    // its first half.
    EXPECT_EQ(cutPreview(emojiAtTheCut), QString(99, QLatin1Char('a')) + "...");
}

TEST(PreviewTextTest, StoredRowsPreviewAsTextOrLabelWithTheAnnouncementPrefixOnce) {
    auto row = [](const char* type, std::optional<QString> content, bool announcement) {
        chat::Message m{};
        m.type = type;
        m.content = std::move(content);
        m.isAnnouncement = announcement;
        return m;
    };
    EXPECT_EQ(storedMessagePreview(row("text", QString(120, QLatin1Char('x')), false)),
              QString(100, QLatin1Char('x')) + "...");
    EXPECT_EQ(storedMessagePreview(row("text", std::nullopt, false)), "");
    // The caption is ignored: a media row shows its label even when it has content.
    EXPECT_EQ(storedMessagePreview(row("image", "a caption", false)), "📷 Image");
    EXPECT_EQ(storedMessagePreview(row("system", "{}", false)), "Attachment");
    EXPECT_EQ(storedMessagePreview(row("text", "hello", true)), "📣 hello");
    EXPECT_EQ(storedMessagePreview(row("text", "📣 hello", true)), "📣 hello");
}

TEST(PreviewTextTest, MentionsAreDistinctInFirstOrder) {
    EXPECT_EQ(mentionsJsonFromContent("no mentions"), "[]");
    // b occurs twice but keeps its first place, and "all" is listed like an ordinary id.
    EXPECT_EQ(mentionsJsonFromContent("@[b] hi @[a] and @[b] @[all]"), R"(["b","a","all"])");
}

TEST(PreviewTextTest, EncryptionColumnsComeFromMetadata) {
    chat::ChatMessage m;
    EXPECT_EQ(encryptionIv(m), std::nullopt);
    m.encryptionMetadata = QJsonObject{{"iv", "aXY="}, {"authTag", QJsonValue::Null}};
    EXPECT_EQ(encryptionIv(m), QString("aXY="));
    // A JSON null reads the same as a missing key, whereas the number below must throw and not be
    // converted.
    EXPECT_EQ(encryptionAuthTag(m), std::nullopt);
    m.encryptionMetadata = QJsonObject{{"authTag", 5}};
    EXPECT_THROW(encryptionAuthTag(m), std::runtime_error);
}

}  // namespace
}  // namespace velm::test
