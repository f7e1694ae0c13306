// The message info page: how the backend's answer is read, what each state shows, and that
// its 5-second refresh lives only as long as the page and the account it was opened under.
#include "velm_rodavuz/screens/chat/message_info_screen.h"

#include "core/completer.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/services/data/database_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace message_info_screen_test {

using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;

// Text that isn't a JSON object, a list included, comes back as an empty object instead of
// failing, so tests that need a list or broken JSON build the QJsonValue directly.
QJsonValue parsed(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The backend as the page sees it: each call waits for the test to answer it.
struct ScriptedBackend {
    // One request the page has made. The completer is held by shared_ptr, so the copy stored in
    // calls and the copy the coroutine waits on are the same one, and completing it from the test
    // resumes the page.
    struct Call {
        QString messageId;
        std::shared_ptr<core::Completer<QJsonValue>> answer = std::make_shared<core::Completer<QJsonValue>>();
    };
    // Entries are appended in request order and never removed, so the size doubles as a count of
    // the fetches made so far.
    std::vector<Call> calls;
    // Stays in force for each later call until it is reset or replaced. While it is empty, a call
    // hangs until the test completes its answer.
    std::optional<QJsonValue> immediate;  // answered at once when set
};

// The pointer is taken by value so that the coroutine frame owns a share of the completer. Some
// tests pass a fresh one that nobody else holds, which gives a request that never finishes.
QCoro::Task<QJsonValue> awaitAnswer(std::shared_ptr<core::Completer<QJsonValue>> answer) {
    QJsonValue value = co_await answer->wait();
    co_return value;
}

class MessageInfoScreenTest : public test::ProviderTest {
protected:
    // Seeds one direct chat and its message 1 before a page opens, so the page finds a local row
    // under messageId.
    MessageInfoScreenTest() {
        db().createChat(test::ChatDbFixture::direct(kChat1, kOwnerB));
        db().insert(test::ChatDbFixture::message(1));
        messageId = test::testId('m', 1);
    }
    // Builds a page on the seeded message, starts it and lets pending work run. On return the
    // first request has been made, and if immediate was set beforehand its answer has been handed
    // over too.
    std::unique_ptr<MessageInfoScreen> open(bool isGroup) {
        MessageInfoServices services;
        services.localRow = [](const QString& id) { return chat::DatabaseService::instance().getMessageById(id); };
        // A local copy lets the lambda share ownership of the backend without capturing the
        // fixture's this pointer.
        auto backend = this->backend;
        services.deliveryInfo = [backend](QString id) {
            ScriptedBackend::Call call{id};
            // The answer may be completed before anyone waits on it, so this relies on the
            // completer keeping its value for the later wait().
            if (backend->immediate) call.answer->complete(*backend->immediate);
            backend->calls.push_back(call);
            return awaitAnswer(call.answer);
        };
        MessageInfoScreen::Input in{messageId, QDateTime::fromString("2025-03-01T09:00:00Z", Qt::ISODate),
                                    QStringLiteral("message 1"), QStringLiteral("text"), isGroup, nullptr};
        auto screen = std::make_unique<MessageInfoScreen>(std::move(in), std::move(services));
        screen->start();
        settle();
        return screen;
    }
    // Flattens the sections into one list, each title followed by its rows as "  name | subtitle |
    // badge", so a single comparison checks grouping, order and content together.
    static QStringList shown(const MessageInfoScreen& s) {
        QStringList out;
        for (const QVariant& v : s.sections()) {
            const QVariantMap section = v.toMap();
            out << section.value("title").toString();
            for (const QVariant& r : section.value("rows").toList())
                out << "  " + r.toMap().value("name").toString() + " | " + r.toMap().value("subtitle").toString() + " | " +
                           r.toMap().value("badge").toString();
        }
        return out;
    }

    // Each test gets a new fixture object and therefore a new backend, with no recorded calls and
    // no immediate answer.
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    QString messageId;
};

TEST(MessageInfoCoercion, TheAnswerAndItsRecipientsAreReadForgivingly) {
    using namespace message_info;
    EXPECT_EQ(coerceRpcResultToMap(parsed(R"({"success":true})")).value("success"), QJsonValue(true));
    // The answer may also arrive as a string holding JSON, which is decoded before it is read.
    EXPECT_EQ(coerceRpcResultToMap(QJsonValue(QStringLiteral(R"({"success":false})"))).value("success"), QJsonValue(false));
    struct Refused {
        const char* name;
        QJsonValue value;
        const char* message;
    };
    // The text "[1]" is decoded first and then refused like a real list, so both give the same
    // message. For broken JSON only the start of the message is fixed, which is why the check
    // below compares prefixes.
    const QList<Refused> refused{{"null", QJsonValue(), "get_group_message_delivery_info: expected map, got Null"},
                                 {"a list", QJsonArray{1}, "get_group_message_delivery_info: expected map, got List"},
                                 {"a text of a list", QStringLiteral("[1]"), "get_group_message_delivery_info: expected map, got List"},
                                 {"broken JSON", QStringLiteral("{"), "FormatException"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        try {
            coerceRpcResultToMap(r.value);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String(r.message))) << e.what();
        }
    }
    // Entries that aren't objects are dropped one by one: the object stays, the 3 goes, and the
    // size is 1.
    EXPECT_EQ(coerceRecipientsList(QStringLiteral(R"([{"user_id":"u"}, 3])")).size(), 1);
    EXPECT_EQ(coerceRecipientsList(QJsonArray{QJsonObject{{"user_id", "u"}}, "x"}).size(), 1);
    // Unlike the map reader above, the recipients reader answers unusable input with an empty
    // list. A lone object counts as unusable too and isn't wrapped into a list.
    for (const QJsonValue& none : {QJsonValue(QStringLiteral("null")), QJsonValue(QStringLiteral("  ")), QJsonValue(),
                                   QJsonValue(QJsonObject{{"user_id", "u"}}), QJsonValue(QStringLiteral(R"({"a":1})"))})
        EXPECT_TRUE(coerceRecipientsList(none).isEmpty());
    // The text "null", an empty string, an unreadable word and a real null all count as no time
    // and are shown as a dash.
    for (const QJsonValue& missing : {QJsonValue(QStringLiteral("null")), QJsonValue(QStringLiteral("")),
                                      QJsonValue(QStringLiteral("soon")), QJsonValue()}) {
        EXPECT_FALSE(hasInstant(missing));
        EXPECT_EQ(fmt24h(parseTs(missing)), QStringLiteral("—"));
    }
    // A space in place of the T and an offset of hours only must still be read as a time.
    EXPECT_TRUE(hasInstant(QStringLiteral("2025-03-01 10:00:00+00")));

    EXPECT_EQ(friendlyMessageInfoLoadError("SocketFailure: Failed host lookup"),
              "Could not reach the server (DNS or network unavailable). Tap Retry when you have a stable connection.");
    EXPECT_EQ(friendlyMessageInfoLoadError("TimeoutFailure: the request timed out"),
              "The request timed out. Tap Retry when the connection is stable.");
    // 600 characters are cut to the first 500 plus an ellipsis, 501 in all.
    const QString longText(600, QLatin1Char('x'));
    EXPECT_EQ(friendlyMessageInfoLoadError(longText), QString(500, QLatin1Char('x')) + QStringLiteral("…"));
}

TEST_F(MessageInfoScreenTest, AGroupListsWhoSawWhoGotItAndWhoIsStillPending) {
    auto screen = open(true);
    EXPECT_EQ(screen->bodyState(), "data") << "this device's row paints at once";
    EXPECT_EQ(screen->membersState(), "waiting");
    // An assertion that stops the test, since calls[0] below would be out of range without a
    // recorded request.
    ASSERT_EQ(backend->calls.size(), 1u);
    // The five recipients cover the combinations: u1 and u2 read, u3 only delivered, u4 neither,
    // and u5 read but with the text "null" as its delivery time. u5 also has no display_name, so
    // it is listed as "Member".
    backend->calls[0].answer->complete(parsed(R"({"success": true, "sent_at": "2025-03-01T09:00:00Z", "recipients": [
        {"user_id": "u1", "display_name": "Ann", "delivered_at": "2025-03-01T09:01:00Z", "read_at": "2025-03-01T09:05:00Z"},
        {"user_id": "u2", "display_name": "Ben", "delivered_at": "2025-03-01T09:01:00Z", "read_at": "2025-03-01T09:07:00Z"},
        {"user_id": "u3", "display_name": "Cyd", "delivered_at": "2025-03-01T09:02:00Z", "read_at": null},
        {"user_id": "u4", "display_name": "zed", "delivered_at": null},
        {"user_id": "u5", "delivered_at": "null", "read_at": "2025-03-01T09:09:00Z"}]})"));
    settle();
    EXPECT_EQ(screen->membersState(), "sections");
    // Expected times go through the page's own formatter, so the comparison doesn't depend on the
    // time zone of the machine.
    const auto local = [](const char* utc) { return message_info::fmt24h(QDateTime::fromString(utc, Qt::ISODate)); };
    // Seen rows run from the latest read to the earliest: 09:09, 09:07, 09:05. u5 appears twice,
    // under Seen for its read time and under Not delivered for its missing delivery time, so the
    // counts add up to 3 + 1 + 2 = 6 for five people. The pending rows come out as Member, then
    // zed, the reverse of the answer's order. The outer parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(shown(*screen),
              (QStringList{"Seen (3)", "  Member | Seen: " + local("2025-03-01T09:09:00Z") + " | seen",
                           "  Ben | Seen: " + local("2025-03-01T09:07:00Z") + " | seen",
                           "  Ann | Seen: " + local("2025-03-01T09:05:00Z") + " | seen",
                           "Delivered — not seen (1)", "  Cyd | Delivered: " + local("2025-03-01T09:02:00Z") + " | delivered",
                           "Not delivered (2)", "  Member | Pending | none", "  zed | Pending | none"}));
    EXPECT_EQ(screen->sentText(), local("2025-03-01T09:00:00Z"));

    // Has to be set before refresh(), so that the new request is answered at once. A successful
    // answer with nobody in it has its own state, apart from waiting and from an error.
    backend->immediate = parsed(R"({"success": true, "recipients": []})");
    screen->refresh();
    settle();
    EXPECT_EQ(screen->membersState(), "noRecipients");
}

TEST_F(MessageInfoScreenTest, FailuresAndRefusalsEachHaveTheirView) {
    auto screen = open(true);
    // The text decodes to a list, so reading the answer fails. That is an error of the member
    // area, and the reason is kept in serverError().
    backend->calls[0].answer->complete(QJsonValue(QStringLiteral("[]")));
    settle();
    EXPECT_EQ(screen->membersState(), "memberError");
    EXPECT_EQ(screen->serverError(), "get_group_message_delivery_info: expected map, got List");

    // A well-formed answer that reports no success rejects the whole body instead. It carries no
    // error text here, so the page falls back to its general message.
    backend->immediate = parsed(R"({"success": false})");
    screen->retryMembers();
    settle();
    EXPECT_EQ(screen->bodyState(), "rejected");
    EXPECT_EQ(screen->errorText(), "Failed to load message info");
    backend->immediate = parsed(R"({"success": "yes", "error": "Message not found"})");
    screen->retry();
    settle();
    EXPECT_EQ(screen->errorText(), "Message not found") << "only true counts as success";

    // A row missing here still shows its text and the caller's sent time.
    auto other = std::make_unique<MessageInfoScreen>(
        MessageInfoScreen::Input{"gone", QDateTime::fromString("2025-03-01T08:00:00Z", Qt::ISODate), std::nullopt,
                                 QStringLiteral("voice"), false, nullptr},
        MessageInfoServices{[](const QString& id) { return chat::DatabaseService::instance().getMessageById(id); },
                            [](QString) { return awaitAnswer(std::make_shared<core::Completer<QJsonValue>>()); }});
    other->start();
    settle();
    EXPECT_EQ(other->previewBubble(), nullptr);
    EXPECT_EQ(other->previewText(), "Voice message");
    EXPECT_EQ(other->sentText(), message_info::fmt24h(QDateTime::fromString("2025-03-01T08:00:00Z", Qt::ISODate)));
    EXPECT_EQ(other->deliveredText(), "—");
}

TEST_F(MessageInfoScreenTest, ADirectChatTakesItsTimesFromTheRowThenTheRecipient) {
    auto screen = open(false);
    EXPECT_NE(screen->previewBubble(), nullptr);
    // The delivery time appears only in the recipient entry, and the empty read_at counts as not
    // read.
    backend->calls[0].answer->complete(parsed(R"({"success": true, "recipients": [
        {"user_id": "u1", "delivered_at": "2025-03-01T09:01:00Z", "read_at": ""}]})"));
    settle();
    EXPECT_EQ(screen->deliveredText(), message_info::fmt24h(QDateTime::fromString("2025-03-01T09:01:00Z", Qt::ISODate)));
    EXPECT_EQ(screen->seenText(), "—");
    // Only readAt is set in the companion, and the id filter limits the update to the message on
    // the page.
    chat::MessagesCompanion read;
    read.readAt = core::DateTime::utc(2025, 3, 1, 9, 30);
    db().update(read, chat::Filter::equals(chat::Message::schema().column("id"), messageId));
    // With no recipients in the answer, the 09:30 expected below can come only from the updated
    // row.
    backend->immediate = parsed(R"({"success": true, "recipients": []})");
    // The check follows without settle(), so the refresh must have finished by the time advance()
    // returns.
    clock.clock.advance(5000);  // the periodic refresh reads the row again
    EXPECT_EQ(screen->seenText(), message_info::fmt24h(QDateTime::fromString("2025-03-01T09:30:00Z", Qt::ISODate)));
}

// A group's text names its mentions as this device knows the users, a name that is an id
// giving way to the username, and "all" reads "everyone"; nobody names them beforehand.
TEST_F(MessageInfoScreenTest, TheBubbleNamesTheUsersItsTextMentions) {
    const QString ann = test::testId('u', 21);
    const QString bo = test::testId('u', 22);
    db().upsertUser(chat::UsersCompanion::insert(ann, "ann", "Ann", "system"));
    // The display name has the shape of an id, so the bubble is expected to use the username bo_b.
    db().upsertUser(chat::UsersCompanion::insert(bo, "bo_b", "3f2b9c1e-0000-4000-8000-123456789abc", "system"));
    const QString text = "hi @[" + ann + "], @[" + bo + "] and @[all]";
    auto mention = test::ChatDbFixture::message(2);
    mention.content = text;
    db().insert(mention);
    // Only deliveryInfo is replaced; localRow keeps whatever MessageInfoServices starts with. The
    // request never finishes, so the bubble must come from local data alone.
    MessageInfoServices services;
    services.deliveryInfo = [](QString) { return awaitAnswer(std::make_shared<core::Completer<QJsonValue>>()); };
    MessageInfoScreen::Input in{test::testId('m', 2), {}, text, QStringLiteral("text"), true, nullptr};
    MessageInfoScreen screen(std::move(in), std::move(services));
    screen.start();
    settle();
    ASSERT_NE(screen.previewBubble(), nullptr);
    EXPECT_EQ(screen.previewBubble()->property("bodyPlain").toString(), "hi @Ann, @bo_b and @everyone");
}

// The preview only shows the row: a document there offers no Forward of its own.
TEST_F(MessageInfoScreenTest, ADocumentsBubbleOnThePageOffersNothingToPress) {
    auto document = test::ChatDbFixture::message(3);
    document.type = QStringLiteral("document");
    // The document has no caption; its file name is the only text set here.
    document.content = QString();
    document.originalFilename = QStringLiteral("plan.pdf");
    db().insert(document);
    MessageInfoServices services;
    services.deliveryInfo = [](QString) { return awaitAnswer(std::make_shared<core::Completer<QJsonValue>>()); };
    MessageInfoScreen::Input in{test::testId('m', 3), {}, std::nullopt, QStringLiteral("document"), false, nullptr, {}};
    MessageInfoScreen screen(std::move(in), std::move(services));
    screen.start();
    settle();
    ASSERT_NE(screen.previewBubble(), nullptr);
    const QList<QObject*> files = screen.previewBubble()->property("mediaBubbles").value<QList<QObject*>>();
    // Stops the test before files[0] is read; a property that doesn't convert to the list type
    // would also give an empty list.
    ASSERT_EQ(files.size(), 1);
    EXPECT_FALSE(files[0]->property("canForward").toBool());
}

TEST_F(MessageInfoScreenTest, TheRefreshEndsWithThePageAndAtSignOutAndNeverWritesIntoTheNextAccount) {
    backend->immediate = parsed(R"({"success": true, "recipients": []})");
    auto screen = open(true);
    // Later counts are taken relative to this one, so the test doesn't depend on how many requests
    // opening the page makes.
    const size_t first = backend->calls.size();
    clock.clock.advance(5000);
    EXPECT_EQ(backend->calls.size(), first + 1) << "the page refreshes every 5 seconds while open";

    // An answer still on its way when the account signs out...
    backend->immediate.reset();
    clock.clock.advance(5000);
    ASSERT_EQ(backend->calls.size(), first + 2);
    // Keeps hold of the pending completer so that it can be completed after the switch.
    auto late = backend->calls.back().answer;
    switchTo(kOwnerB);
    EXPECT_FALSE(screen->refreshing()) << "signing out stops the refresh";
    // A refusal is used on purpose: if it were applied, the body would turn from "data" to
    // "rejected", so an unchanged state shows that the answer was dropped.
    late->complete(parsed(R"({"success": false, "error": "from the old account"})"));
    settle();
    EXPECT_EQ(screen->bodyState(), "data") << "...changes nothing under the next account";
    // 20 seconds would be four refresh periods if the timer were still running.
    clock.clock.advance(20000);
    EXPECT_EQ(backend->calls.size(), first + 2) << "no refresh runs for the next account";

    // Closing the page stops it as well.
    switchTo(kOwnerA);
    backend->immediate = parsed(R"({"success": true, "recipients": []})");
    auto again = open(true);
    // The first page still exists at this point, so a steady count below also shows that returning
    // to the first account doesn't restart its refresh.
    const size_t before = backend->calls.size();
    // The page is closed but not destroyed, so refreshing() can still be asked afterwards.
    again->close();
    clock.clock.advance(20000);
    EXPECT_EQ(backend->calls.size(), before);
    EXPECT_FALSE(again->refreshing());
}

}  // namespace message_info_screen_test
