// Text from the server that is longer than the local column holds: it is fitted at a
// grapheme boundary and the row it belongs to is kept as what it is — a group stays a
// group, a user gets a row, a chunk of group updates lands whole, a reply is stored, and
// no log line holds the message's text.
#include "tests/velm_chat/services/data/data_backend_fixture.h"
#include "velm_chat/database/column_fit.h"
#include "velm_chat/database/table_schema.h"
#include "velm_chat/services/data/database_service.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::Chat;

// The closing mark sits at unit 300, beyond every limit used here, so a cut that kept the end of
// the text would show.
const QString kLong300 = QString(299, QChar('n')) + QStringLiteral("!");

TEST(FitToColumn, CutsAtAGraphemeBoundaryWithinTheColumn) {
    const chat::ColumnDesc& name = Chat::schema().column("name");  // at most 100 units
    // Three emoji of two units each, held together by two joiners of one unit: 6 + 2 = 8.
    const QString family = QStringLiteral("👨‍👩‍👧");                   // one grapheme of 8 units
    struct Case {
        const char* what;
        QString text;
        QString suffix;
        QString fitted;
    };
    // The family after 95 letters would end at unit 103, so it goes as a whole and 95 remain, not
    // 100. The letter with its mark would end at 101, so 99 remain. A suffix of three leaves room
    // for 97: 93 letters plus the family make 101, so 93 and the dots remain, 96 units in all.
    const QList<Case> cases{
        {"within the column", QString(100, 'a'), {}, QString(100, 'a')},
        {"over it", QString(300, 'a'), {}, QString(100, 'a')},
        {"an emoji sequence across the limit", QString(95, 'a') + family, {}, QString(95, 'a')},
        {"a letter with its mark across the limit", QString(99, 'a') + QStringLiteral("e\u0301"), {}, QString(99, 'a')},
        {"a suffix kept inside", QString(300, 'a'), "...", QString(97, 'a') + "..."},
        {"a suffix after a cut emoji", QString(93, 'a') + family, "...", QString(93, 'a') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString fitted = chat::fitToColumn(name, c.text, c.suffix);
        EXPECT_EQ(fitted, c.fitted);
        // The limit counts units and includes the suffix.
        EXPECT_LE(fitted.size(), 100);
    }
}

class ServerTextFitTest : public DataBackendTest {};

// The call also names a sender, which is enough to build a direct chat. The server's is_group has
// to decide the type even though the name is three times as long as the column.
TEST_F(ServerTextFitTest, AGroupWithALongServerNameStaysAGroup) {
    const QString sender = kOwnerB;
    expectGet("conversations", QJsonObject{{"is_group", true}, {"name", kLong300}, {"avatar_url", QJsonValue()}});
    expectGet("participants", members({kOwnerA, sender, testId('u', 3)}));
    const Chat group = run(service().getOrCreateChatForConversation(kChat1, kOwnerA, sender));
    EXPECT_EQ(group.type, "group");
    // The text is plain letters, so the grapheme cut falls exactly at 100 units.
    EXPECT_EQ(group.name, kLong300.left(100));
    const auto listed = service().getAllChats();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().type, "group") << "the list shows a group";
    EXPECT_FALSE(service().getExistingDirectChatWithUser(sender)) << "no direct chat with the sender was made";
}

// Two limits apply to one name: the request carries its first 50 units, while the local row keeps
// the first 100 of the name in the server's reply.
TEST_F(ServerTextFitTest, CreatingAGroupWithALongNameKeepsItsLocalRow) {
    signIn();
    server.expect("POST", "/rest/v1/conversations",
                  Reply::json(201, QJsonObject{{"id", kChat2}, {"name", kLong300}, {"is_group", true}}));
    server.expect("POST", "/rest/v1/participants", Reply::empty(201));
    server.expect("POST", "/rest/v1/rpc/invite_to_group", Reply::json(200, QJsonValue("invited")));
    const Chat group = run(service().createGroupConversation(kLong300, {kOwnerB}));
    EXPECT_EQ(group.type, "group");
    EXPECT_EQ(group.name, kLong300.left(100));
    EXPECT_TRUE(db().getChatById(kChat2)) << "the server's group has its local row";
    EXPECT_EQ(requestsTo("POST", "conversations").first().json()["name"].toString(), kLong300.left(50))
        << "the client asks for no longer a name than the server takes";
}

TEST_F(ServerTextFitTest, ALongDisplayNameStillGivesTheUserARow) {
    // The two names have limits of their own, 50 units for the display name and 30 for the
    // username, and are cut without dots.
    service().upsertUser(QString(80, 'd'), testId('u', 5), true, QString(40, 'u'));
    const auto user = db().getUserById(testId('u', 5));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->displayName, QString(50, 'd'));
    EXPECT_EQ(user->username, QString(30, 'u'));
}

// All forty groups come in a single reply and only number 7 has a name that is too long. If the
// write stopped there, group 40 would still be called "Old"; if the whole chunk were undone, group
// 1 would be too.
TEST_F(ServerTextFitTest, OneLongNameNeverDropsAChunkOfGroupUpdates) {
    QJsonArray rows;
    for (int i = 1; i <= 40; ++i) {
        const QString id = testId('g', i);
        db().createChat(chat::groupChatRow(id, "Old", std::nullopt, {kOwnerA}));
        rows.append(QJsonObject{{"id", id}, {"avatar_url", QJsonValue()}, {"name", i == 7 ? kLong300 : "New"}});
    }
    server.expect("GET", "/rest/v1/conversations", Reply::json(200, rows));
    run(service().refreshGroupChatsMetadataFromServer());
    EXPECT_EQ(db().getChatById(testId('g', 1))->name, "New");
    EXPECT_EQ(db().getChatById(testId('g', 40))->name, "New");
    EXPECT_EQ(db().getChatById(testId('g', 7))->name, kLong300.left(100));
    EXPECT_FALSE(logs.contains("chunk failed"));
}

// The reply preview is written by two separate calls, first with the note and then with the
// rewrap, and each has to fit it: 97 units plus three dots.
TEST_F(ServerTextFitTest, ALongReplyPreviewIsStoredWithTheNoteAndTheRewrap) {
    db().insert(direct(kChat2, kOwnerA));
    chat::NoteToSelf note;
    note.messageId = testId('m', 1);
    note.senderId = kOwnerA;
    note.content = QStringLiteral("a note");
    note.replyToMessageId = testId('m', 9);
    note.replyPreview = kLong300;
    const chat::Message stored = service().sendNoteToSelfMessage(kChat2, note);
    EXPECT_EQ(stored.replyPreview, kLong300.left(97) + "...");

    const QString secret = QStringLiteral("the decrypted words nobody logs");
    // Patches the note stored above, found by its id, and replaces its content with the new text.
    service().patchTextMessageCryptoAfterServerRewrap(testId('m', 1), "ct", "iv", std::nullopt, secret, kLong300,
                                                      "sent");
    const auto row = db().getMessageById(testId('m', 1));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->content, secret);
    EXPECT_EQ(row->replyPreview, kLong300.left(97) + "...");
    // Goes through every captured line, since the text passes through several steps and any of
    // them could log it.
    for (const QString& line : logs.lines()) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

}  // namespace
}  // namespace velm::test
