// Account-owned flows stopped at each of their server calls while account A signs out and
// account B, who shares A's direct chat and group, signs in: whatever the flow does after
// the switch must not reach B's rows, B's preferences or the server under B's token, and
// the flow must end (done for A, or failed) instead of hanging.
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "platform/preferences.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

namespace velm::test {
namespace account_interleaving {

const QString kGroup = QStringLiteral("c0000000-0000-4000-8000-000000000009");
const QString kNewcomer = QStringLiteral("33333333-3333-4333-8333-333333333333");

template <typename T>
QCoro::Task<> settled(QCoro::Task<T> task) {
    co_await std::move(task);
}

QJsonObject participant(const QString& id, const QString& conversation, bool admin) {
    return {{"user_id", id},        {"conversation_id", conversation}, {"role", admin ? "admin" : "member"},
            {"left_at", QJsonValue()}, {"invite_status", "accepted"},      {"joined_at", "2026-12-01T00:00:00Z"}};
}

// What the server answers a flow: enough of each table for every flow of the table below to
// go on to its next call.
supabase::HttpResponse serverAnswer(const supabase::HttpRequest& r) {
    const QString path = r.url.path();
    const QString query = QUrl::fromPercentEncoding(r.url.query().toUtf8());
    const bool single = r.header("Accept").contains("vnd.pgrst.object");
    const auto reply = [&](const QJsonValue& rows, int status = 200) {
        QJsonValue body = rows;
        if (single && rows.isArray()) body = rows.toArray().isEmpty() ? QJsonValue() : rows.toArray().first();
        const QByteArray text = body.isNull() ? QByteArray("null")
                                : body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                 : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        return supabase::HttpResponse{status, {{"Content-Type", "application/json"}}, text};
    };
    const bool group = query.contains(kGroup) || r.body.contains(kGroup.toUtf8());
    const QString conversation = group ? kGroup : kChat1;
    if (path.endsWith("/auth/v1/token")) {
        return reply(QJsonObject{{"access_token", "token-b"},
                                 {"token_type", "bearer"},
                                 {"expires_in", 3600},
                                 {"refresh_token", "refresh-b"},
                                 {"user", QJsonObject{{"id", kOwnerB}}}});
    }
    if (path.endsWith("/rest/v1/conversations")) {
        if (r.method == "PATCH") return reply(QJsonArray{QJsonObject{{"id", conversation}}});
        return reply(QJsonArray{QJsonObject{
            {"id", conversation}, {"is_group", group}, {"name", group ? "G" : ""}, {"avatar_url", QJsonValue()},
            {"created_at", "2026-12-01T00:00:00Z"}}});
    }
    if (path.endsWith("/rest/v1/participants")) {
        QJsonArray rows{participant(kOwnerA, conversation, true), participant(kOwnerB, conversation, false)};
        if (group) rows.append(participant(kNewcomer, conversation, false));
        if (r.method == "PATCH") return reply(QJsonArray{rows.last()});
        QJsonArray picked;
        for (const QJsonValue& row : rows) {
            const QString id = row.toObject().value("user_id").toString();
            if (!query.contains("user_id=eq.") || query.contains("user_id=eq." + id)) picked.append(row);
        }
        return reply(picked);
    }
    if (path.endsWith("/rest/v1/profiles")) {
        return reply(QJsonArray{QJsonObject{{"id", kOwnerA}, {"username", "alice"}, {"display_name", "Alice"}},
                                QJsonObject{{"id", kOwnerB}, {"username", "bob"}, {"display_name", "Bob"}},
                                QJsonObject{{"id", kNewcomer}, {"username", "cleo"}, {"display_name", "Cleo"}}});
    }
    if (path.endsWith("/rest/v1/messages")) {
        if (r.method == "POST") {
            QJsonValue sent = QJsonDocument::fromJson(r.body).isArray()
                                  ? QJsonValue(QJsonDocument::fromJson(r.body).array().first())
                                  : QJsonValue(QJsonDocument::fromJson(r.body).object());
            QJsonObject row = sent.toObject();
            row.insert("created_at", "2026-12-17T01:00:00Z");
            return reply(QJsonArray{row}, 201);
        }
        if (r.method == "PATCH" || r.method == "DELETE") {
            const QString id = QUrlQuery(r.url).queryItemValue("id").section('.', 1);
            return reply(QJsonArray{QJsonObject{{"id", id}}});
        }
        return reply(QJsonArray{});
    }
    if (path.contains("/rpc/")) {
        if (path.endsWith("get_or_create_direct_conversation")) return {200, {{"Content-Type", "application/json"}},
                                                                        "\"" + kChat1.toUtf8() + "\""};
        return reply(QJsonValue());
    }
    if (path.contains("/storage/v1/")) return reply(QJsonObject{{"Key", path}});
    return reply(QJsonArray{});
}

// Every row of every table of the installed database, as text: what must not change.
QStringList everyRow(chat::ChatDatabase& db) {
    QStringList out;
    for (const auto& table : db.select("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                       "ORDER BY name")) {
        const QString name = table.value("name").toText();
        for (const auto& row : db.select("SELECT * FROM \"" + name + "\"")) {
            QStringList cells;
            for (int i = 0; i < row.size(); ++i) {
                const auto& cell = row.at(i);
                cells << (cell.isNull()      ? QStringLiteral("∅")
                          : cell.isInteger() ? QString::number(cell.toInteger())
                          : cell.isReal()    ? QString::number(cell.toReal())
                          : cell.isText()    ? cell.toText()
                                             : QStringLiteral("blob"));
            }
            out << name + ": " + cells.join('|');
        }
    }
    out.sort();
    return out;
}

// The preferences kept under B's id.
QStringList preferencesOf(const QString& owner) {
    QStringList out;
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const QString& key : prefs.keysWithPrefix(QString())) {
        if (key.contains(owner)) out << key + "=" + prefs.getString(key).value_or(QStringLiteral("?"));
    }
    out.sort();
    return out;
}

// The files below the test's folders whose path names the account, with their sizes.
QStringList filesOf(const QString& root, const QString& owner) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(owner)) out << path + " " + QString::number(QFileInfo(path).size());
    }
    out.sort();
    return out;
}

class AccountInterleaving : public MessagingTest {
protected:
    // The rows both accounts hold: the direct chat of A and B, their group with a third
    // member, B's text in the chat and A's texts (server ids are shared by both copies).
    void seed(const QString& owner) {
        chat::ChatDatabase& d = db();
        for (const char* table : {"messages", "chats", "users"}) d.execute(QStringLiteral("DELETE FROM ") + table);
        auto me = chat::UsersCompanion::insert(owner, owner == kOwnerA ? "alice" : "bob",
                                               owner == kOwnerA ? "alice" : "bob", "system");
        me.isCurrentUser = true;
        d.insert(me);
        d.insert(ChatDbFixture::direct(kChat1, owner == kOwnerA ? kOwnerB : kOwnerA));
        d.insert(chat::ChatsCompanion::insert(kGroup, "group",
                                              chat::idListJson({kOwnerA, kOwnerB, kNewcomer}), "{}",
                                              chat::idListJson({kOwnerA}), "{}"));
        addMessage(1, kOwnerB);
        for (int n : {2, 3}) {
            auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
            m.content = QStringLiteral("text %1").arg(n);
            m.createdAt = core::DateTime::fromMicrosecondsSinceEpoch(clock.clock.nowMicros() - 60000000LL, true);
            d.insert(m);
        }
        // A's text that failed to go out: only A holds it.
        if (owner == kOwnerA) {
            auto failed = ChatDbFixture::message(4, kChat1, kOwnerA);
            failed.status = QStringLiteral("failed");
            failed.content = QStringLiteral("again");
            d.insert(failed);
        }
    }

    // A is installed, seeded and signed in on the client with a fresh messaging service.
    void startAsA() {
        keys->participants[kGroup] = {{kOwnerA, std::nullopt}, {kOwnerB, std::nullopt}};
        signOut();
        user = storedUser = kOwnerA;
        run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
        seed(kOwnerA);
        retry.reset();
        make();
        retry = std::make_unique<chat::MessageRetryService>(chat::DatabaseService::instance(), [] { return true; });
        retry->initialize([this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
        });
        transport->holdAt.reset();
        transport->handler = [](const supabase::HttpRequest& r) {
            if (!r.url.path().endsWith("/auth/v1/token")) return serverAnswer(r);
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}},
                                          QByteArray(R"({"access_token":"token-a","token_type":"bearer","expires_in":3600,)"
                                                     R"("refresh_token":"refresh-a","user":{"id":")") +
                                              kOwnerA.toUtf8() + "\"}}"};
        };
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("a@example.org", "a-long-password"));
        transport->handler = serverAnswer;
    }

    // A signs out and B signs in on this device and on the client.
    void switchToB() {
        transport->holdAt.reset();
        user = storedUser = kOwnerB;
        signOut();
        run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host));
        seed(kOwnerB);
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("b@example.org", "b-long-password"));
    }

    struct Flow {
        const char* name;
        std::function<QCoro::Task<>()> start;
    };

    // Lets the flow run, its waits on the clock included, until the condition holds.
    bool runUntil(const std::function<bool()>& done, int steps = 400) {
        for (int i = 0; i < steps && !done(); ++i) {
            advance(25);
            waitForEvents(1);
        }
        return done();
    }

    std::unique_ptr<chat::MessageRetryService> retry;

    chat::Message stored(int n) { return *chat::DatabaseService::instance().getMessageById(testId('m', n)); }
};

TEST_F(AccountInterleaving, AFlowStoppedAtAnyServerCallActsOnlyForTheAccountThatStartedIt) {
    const std::vector<Flow> flows{
        {"send a text", [this] { return settled(service->sendMessage(QStringLiteral("hello"), kChat1)); }},
        {"send a text to the group", [this] { return settled(service->sendMessage(QStringLiteral("hi"), kGroup)); }},
        {"the automatic resend", [this] { return settled(retry->processFailedMessagesOnReconnect()); }},
        {"a manual resend",
         [this] {
             const chat::Message failed = stored(4);
             return settled(service->sendMessage(failed.content.value_or(QString()), kChat1,
                                                   chat::MessageRetryService::resendOptionsOf(failed)));
         }},
        {"send a document",
         [this] {
             QFile file(dirs.file(QStringLiteral("slice.txt")));
             if (file.open(QIODevice::WriteOnly)) file.write("the log lines of a slice\n");
             file.close();
             chat::MessageService::MediaMessageOptions options;
             options.fileSize = file.size();
             return settled(service->sendDocumentMessage(QStringLiteral("logs"), kChat1, QStringLiteral("slice.txt"),
                                                         file.fileName(), QStringLiteral("text/plain"), options));
         }},
        {"react", [this] { return settled(service->sendReaction(kChat1, QStringLiteral("👍"), testId('m', 1), kOwnerB)); }},
        {"edit", [this] { return settled(service->editTextMessage(testId('m', 2), QStringLiteral("changed"))); }},
        {"delete for everyone", [this] { return settled(service->deleteMessageForEveryone(testId('m', 2))); }},
        {"forward a batch", [this] { return settled(service->forwardMessage(stored(3), {kChat1, kGroup})); }},
        {"the group join notice", [this] { return settled(service->sendGroupMemberJoinedNotice(kGroup)); }},
        {"the group name notice",
         [this] { return settled(service->sendGroupNameChangedNotice(kGroup, QStringLiteral("Neu"))); }},
        {"remove a member with its notice",
         [this] { return settled(service->removeGroupMemberWithNotice(kGroup, kNewcomer)); }},
        {"leave the group with its notice", [this] { return settled(service->leaveGroupWithNotice(kGroup)); }},
        {"rename the group",
         [] { return settled(chat::DatabaseService::instance().renameGroupConversation(kGroup, "Neu")); }},
        {"cancel an invitation",
         [] { return settled(chat::DatabaseService::instance().cancelGroupInvite(kGroup, kNewcomer)); }},
        {"add members",
         [] { return settled(chat::DatabaseService::instance().addMembersToGroupConversation(kGroup, {kNewcomer})); }},
        {"refresh the group members",
         [] { return settled(chat::DatabaseService::instance().syncGroupParticipantIdsFromSupabase(kGroup)); }},
        {"refresh the groups' names",
         [] { return settled(chat::DatabaseService::instance().refreshGroupChatsMetadataFromServer()); }},
    };
    for (const Flow& flow : flows) {
        SCOPED_TRACE(flow.name);
        int k = 1;
        for (;; ++k) {
            SCOPED_TRACE(k);
            startAsA();
            const size_t start = transport->requests.size();
            transport->holdAt = start + size_t(k);
            PendingTask<void> running(flow.start());
            ASSERT_TRUE(runUntil([&] { return running.done() || !transport->held.empty(); }));
            if (transport->held.empty()) break;  // past the flow's last server call
            auto held = transport->held.back();
            const supabase::HttpRequest heldRequest = transport->requests[start + size_t(k) - 1];
            transport->held.clear();

            switchToB();
            const QStringList rowsOfB = everyRow(db());
            const QStringList preferencesOfB = preferencesOf(kOwnerB);
            const QStringList filesOfB = filesOf(dirs.path(), kOwnerB);
            const size_t switched = transport->requests.size();
            held->complete(serverAnswer(heldRequest));
            EXPECT_TRUE(runUntil([&] { return running.done(); })) << "the flow ends after the switch";
            runUntil([] { return false; }, 20);  // what the flow left running settles

            QStringList asB;
            for (size_t i = switched; i < transport->requests.size(); ++i) {
                const auto& r = transport->requests[i];
                // A read as B changes nothing on the server; a write would be made in B's name.
                if (r.method != "GET" && r.header("Authorization").contains("token-b"))
                    asB << r.method + " " + r.url.path();
            }
            EXPECT_TRUE(asB.isEmpty()) << "writes made as B: " << asB.join(", ").toStdString();
            EXPECT_EQ(everyRow(db()), rowsOfB) << "B's rows are untouched";
            EXPECT_EQ(preferencesOf(kOwnerB), preferencesOfB) << "B's preferences are untouched";
            EXPECT_EQ(filesOf(dirs.path(), kOwnerB), filesOfB) << "B's files are untouched";
        }
        EXPECT_GT(k, 1) << "the flow made no server call";
        RecordProperty(flow.name, k - 1);
    }
}

}  // namespace account_interleaving
}  // namespace velm::test
