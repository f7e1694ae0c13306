/*
 * Provides the shared setup for delivery and read status tests: a signed-in account with one
 * direct chat, and a backend client whose requests end in a fake transport. Tests add messages,
 * let the code under test send its calls, then inspect the recorded requests and the stored
 * statuses. A scripted acknowledgment service can replace the real one where just the questions
 * asked of it matter.
 */
#pragma once

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_http_transport.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace velm::test {

// Account A signed in (its users row marked current) with a direct chat with B, and a
// backend client whose calls a fake transport answers.
class DeliveryTest : public SessionUpkeepTest {
protected:
    DeliveryTest() {
        auto me = chat::UsersCompanion::insert(kOwnerA, "alice", "alice", "system");
        me.isCurrentUser = true;
        db().insert(me);
        db().insert(ChatDbFixture::direct(kChat1, kOwnerB));
        run(supabase::SupabaseClient::initialize(QUrl("https://backend.test"), "anon", {transport, &secrets}));
        // The gate is static state shared by the whole process. It is reset here and in the
        // destructor so that one test's calls cannot influence the next.
        chat::status_update_rpc::resetGate();
    }
    ~DeliveryTest() override {
        // The client was given a pointer to secrets, so it is disposed of in this body, while that
        // member still exists.
        supabase::SupabaseClient::dispose();
        chat::status_update_rpc::resetGate();
    }

    void addMessage(int n, const QString& sender = kOwnerB, const QString& status = "sent", const QString& chat = kChat1) {
        auto m = ChatDbFixture::message(n, chat, sender);
        m.status = status;
        // Message n is created n seconds after a fixed moment, so higher numbers are later:
        // message 3 gets 1735000003000 ms, whatever the test clock says.
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1735000000000LL + n * 1000LL, true);
        db().insert(m);
    }
    // front() needs a row, so the message must have been added before.
    QString statusOf(int n) {
        return db().select("SELECT status FROM messages WHERE id = ?", {testId('m', n)}).front().value("status").toText();
    }
    // Writes the column directly, so a test can set up a status without going through the service.
    void setStatus(int n, const QString& status) {
        db().execute("UPDATE messages SET status = ? WHERE id = ?", {status, testId('m', n)});
    }

    // The rows of a status batch request, as sent.
    static QJsonArray updatesOf(const supabase::HttpRequest& r) {
        // A body that is not a JSON object gives an empty array here, not an error.
        return QJsonDocument::fromJson(r.body).object().value("updates").toArray();
    }
    static supabase::HttpResponse answer(const QJsonObject& body, int status = 200) {
        return {status, {{"Content-Type", "application/json"}}, QJsonDocument(body).toJson(QJsonDocument::Compact)};
    }
    // The server's answer with every row promoted.
    static supabase::HttpResponse promotedAll(const supabase::HttpRequest& r) {
        // The answer is built from the request itself: for two rows it reports two updates, two
        // successes, both message ids as promoted and none refused.
        const QJsonArray rows = updatesOf(r);
        QJsonArray ids;
        for (const auto& row : rows) ids.append(row.toObject().value("message_id"));
        return answer({{"success", true},
                       {"results", QJsonObject{{"total_updates", rows.size()}, {"successful", rows.size()},
                                               {"failed", 0}, {"promoted", ids}, {"refused_ids", QJsonArray{}}}}});
    }
    std::vector<supabase::HttpRequest> calls(const QString& procedure) const {
        std::vector<supabase::HttpRequest> out;
        for (const auto& r : transport->requests) {
            // The slash before the name keeps a procedure whose longer name merely ends the same
            // way from matching. Copies are returned in the order of sending.
            if (r.url.path().endsWith("/rpc/" + procedure)) out.push_back(r);
        }
        return out;
    }

    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    platform::InMemorySecureStore secrets;
    chat::SignedInUserSource signedIn = [] { return std::optional<QString>(kOwnerA); };
};

// Acknowledgements that answer as the test says and remember what they were asked.
class ScriptedAcknowledgments final : public chat::DeliveryAcknowledgmentService {
public:
    // The user source is fixed to account A, so the double does not follow a sign-out.
    ScriptedAcknowledgments() : DeliveryAcknowledgmentService([] { return std::optional<QString>(kOwnerA); }) {}
    QCoro::Task<bool> acknowledgeDelivery(QString, QString messageId, QString) override {
        asked << "delivered:" + messageId;
        co_return result;
    }
    QCoro::Task<bool> acknowledgeRead(QString, QString messageId, QString) override {
        asked << "read:" + messageId;
        co_return result;
    }
    QCoro::Task<bool> acknowledgeBatchReadWithSenderIds(QString, QList<QJsonObject> entries) override {
        // Each call is kept as its own list, so a test can see how the entries were grouped and
        // not just which were sent.
        batches.push_back(entries);
        co_return result;
    }
    // One answer shared by all three methods; it is read when a call runs, so a test sets it
    // beforehand. Calls are recorded even when it is false.
    bool result = true;
    QStringList asked;
    std::vector<QList<QJsonObject>> batches;
};

}  // namespace velm::test
