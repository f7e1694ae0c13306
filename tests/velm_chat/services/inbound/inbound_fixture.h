/*
 * Runs an inbound message router for account A against an in-memory backend, with two test
 * accounts doing the encryption. A test fills the backend's maps, builds a row with plainRow or
 * encryptedRow and hands it to ingest. It then reads the outcome from the database through stored,
 * and from the lists that the hooks and the fake backend append to. The fixture's members are
 * declared in the order they depend on each other, with the router last.
 */
#pragma once

#include "core/clock.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "tests/support/encryption_accounts.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

namespace velm::test {

// A backend that answers from what the test put in and remembers the status batches.
class FakeInboundBackend final : public chat::InboundBackend {
public:
    // The count goes up before the delay and the failure, so a lookup that throws is counted too.
    // An unknown user is an empty answer, not an error.
    QCoro::Task<std::optional<QJsonObject>> fetchSenderProfile(QString userId) override {
        ++profileFetches;
        // A positive delay suspends here, so other rows can be processed before this answer
        // arrives; with zero the answer comes without suspending.
        if (profileDelayMs > 0) co_await core::sleep(profileDelayMs);
        if (failProfiles) throw std::runtime_error("profiles unreachable");
        const auto it = profiles.find(userId);
        if (it == profiles.end()) co_return std::nullopt;
        co_return it->second;
    }
    QCoro::Task<std::optional<QJsonObject>> fetchOwnParticipantRow(QString conversationId, QString) override {
        ++participantFetches;
        const auto it = participants.find(conversationId);
        if (it == participants.end()) co_return std::nullopt;
        co_return it->second;
    }
    // A conversation without an entry answers with an empty list, while failAdmins throws, so a
    // test can tell "no admins known" from "server unreachable".
    QCoro::Task<QStringList> fetchActiveAdminIds(QString conversationId) override {
        ++adminFetches;
        if (failAdmins) throw std::runtime_error("participants unreachable");
        const auto it = admins.find(conversationId);
        co_return it == admins.end() ? QStringList() : it->second;
    }
    QCoro::Task<std::optional<QString>> fetchDirectPeer(QString conversationId, QString) override {
        const auto it = directPeers.find(conversationId);
        if (it == directPeers.end()) co_return std::nullopt;
        co_return it->second;
    }
    // Rows come back in the order of messageRows, not of ids, and ids without a row are left out.
    // Only the id is matched, so a test can serve a row whose other fields differ from the one
    // first ingested.
    QCoro::Task<QJsonArray> fetchMessageRows(QStringList ids) override {
        QJsonArray out;
        for (const QJsonValue& row : messageRows) {
            if (ids.contains(row.toObject().value("id").toString())) out.append(row);
        }
        co_return out;
    }
    QCoro::Task<std::optional<QString>> thisDeviceId(QString) override { co_return deviceId; }
    QCoro::Task<QList<chat::LinkedDevice>> listDevices(QString) override { co_return devices; }
    // Each call adds one entry, so the size of statusBatches is the number of batches and not of
    // rows. The answer is success whatever the rows hold.
    QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject> rows) override {
        statusBatches.push_back(rows);
        co_return QJsonObject{{"success", true}};
    }

    std::map<QString, QJsonObject> profiles;
    bool failProfiles = false;
    qint64 profileDelayMs = 0;
    int profileFetches = 0;
    std::map<QString, QJsonObject> participants;
    int participantFetches = 0;
    std::map<QString, QStringList> admins;
    bool failAdmins = false;
    int adminFetches = 0;
    std::map<QString, QString> directPeers;
    QJsonArray messageRows;
    std::optional<QString> deviceId;
    QList<chat::LinkedDevice> devices;
    std::vector<QList<QJsonObject>> statusBatches;
};

inline const QString kGroup = QStringLiteral("c0000000-0000-4000-8000-000000000009");
inline const QUrl kBackendUrl = QUrl(QStringLiteral("https://backend.test"));

// Account A signed in with a direct chat with B; A's router over fakes; B encrypts as the
// real sender would.
class InboundTest : public DeliveryTest {
protected:
    // The member initialisers have run by now, the router's included; the profile still reaches it
    // because the router works on this same backend object.
    InboundTest() {
        db().insert(ChatDbFixture::user(1, "bob_user"));
        backend.profiles[kOwnerB] = QJsonObject{{"id", kOwnerB}, {"username", "bob"}, {"display_name", "Bob"}};
    }

    // The hooks capture this, so a router built from the result must not outlive the fixture.
    // Every call makes a new set of hooks, which lets a test change one and build its own router
    // without touching the fixture's.
    chat::InboundServices services() {
        chat::InboundHooks hooks;
        hooks.reportDecryptionFailure = [this](QString id) { reported << id; };
        hooks.showGroupedNotification = [this](chat::IncomingNotification n) -> std::optional<QString> {
            notifications.push_back(n);
            return "notif-" + n.messageId;
        };
        hooks.autoResendAfterDecryptFailure = [this](QString id) { resent << id; };
        // The empty argument before the hooks is the isSyncing callback, left unset here.
        return chat::InboundServices{chat::DatabaseService::instance(), *a->service, statusManager, acknowledgments,
                                     backend, signedIn, [] { return kBackendUrl; }, {}, hooks};
    }

    // A row of B's direct message to A, in plain text.
    static QJsonObject plainRow(int n, const QString& content = "hello", const QString& sender = kOwnerB,
                                const QString& conversation = kChat1) {
        // Rows share one created_at whatever their number, so a test that depends on time, such as
        // a join at 09:00 on the same day, sets its own where 10:00 does not fit.
        return QJsonObject{{"id", testId('m', n)},       {"sender_id", sender},
                           {"conversation_id", conversation}, {"content", content},
                           {"is_encrypted", false},       {"message_type", "text"},
                           {"status", "sent"},            {"created_at", "2026-03-01T10:00:00.000Z"}};
    }
    // The same, encrypted by B for A.
    QJsonObject encryptedRow(int n, const QString& text) {
        // B's own service seals the text for A and this chat, so decrypting it on A's side takes
        // the real path. The plain content stays empty, leaving the sealed text as the one source
        // of what gets stored.
        const chat::EncryptedData sealed = run(b->service->encryptMessage(text, kOwnerB, kOwnerA, kChat1));
        QJsonObject row = plainRow(n, "");
        row["is_encrypted"] = true;
        row["encrypted_content"] = sealed.encryptedContent;
        row["encryption_metadata"] = QJsonObject{{"iv", sealed.iv}};
        return row;
    }
    // Returns when ingest has its result, and an exception from it comes out here. Acknowledgments
    // may follow later, so tests that check them sleep first.
    chat::IncomingResult ingest(const QJsonObject& row, bool fromSync = false) {
        return run(router->ingest(row, fromSync));
    }
    std::optional<chat::Message> stored(int n) { return db().getMessageById(testId('m', n)); }
    // A signs in against a server whose every conversation is direct, with A and B its active
    // members, and which names chat 1 the pair's conversation.
    void serveConversationsOfThePair() {
        // Must be set before the sign-in at the end, which already goes through it. Paths are
        // matched by their ending, and one that matches nothing gets status 200 with an empty
        // array.
        transport->handler = [](const supabase::HttpRequest& r) {
            const QString path = r.url.path();
            auto json = [](const QJsonValue& body) {
                // A QJsonDocument holds an array or an object, so a bare string is quoted by hand.
                // Nothing is escaped, so such a body must hold no quotes or backslashes; the one
                // used here is a conversation id.
                const QByteArray text = body.isArray()    ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                        : body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
                                                          : QByteArray("\"") + body.toString().toUtf8() + '"';
                return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, text};
            };
            if (path.endsWith("/auth/v1/token")) {
                return json(QJsonObject{{"access_token", "token-a"}, {"token_type", "bearer"}, {"expires_in", 3600},
                                        {"refresh_token", "refresh-a"}, {"user", QJsonObject{{"id", kOwnerA}}}});
            }
            if (path.endsWith("/rest/v1/conversations")) {
                return json(QJsonObject{{"is_group", false}, {"name", QJsonValue()}, {"avatar_url", QJsonValue()}});
            }
            if (path.endsWith("/rest/v1/participants")) {
                QJsonArray rows;
                for (const QString& id : {kOwnerA, kOwnerB}) {
                    rows.append(QJsonObject{{"user_id", id}, {"left_at", QJsonValue()}, {"invite_status", "accepted"},
                                            {"role", "member"}});
                }
                return json(rows);
            }
            if (path.endsWith("/rpc/get_or_create_direct_conversation")) return json(QJsonValue(kChat1));
            return json(QJsonArray());
        };
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("a@example.org", "a-long-password"));
    }

    // Both accounts share this one key backend, and it stands before them because their
    // initialisers take it.
    std::shared_ptr<FakeEncryptionBackend> keys = std::make_shared<FakeEncryptionBackend>();
    std::unique_ptr<TestAccount> a = makeAccount(keys, kOwnerA);
    std::unique_ptr<TestAccount> b = makeAccount(keys, kOwnerB);
    FakeInboundBackend backend;
    ScriptedAcknowledgments acknowledgments;
    chat::ChatDatabaseStatusStore statusStore{chat::DatabaseService::instance()};
    chat::MessageStatusManager statusManager{statusStore, acknowledgments, nullptr, signedIn};
    // Routers take this from outside, so a test that builds another router passes the same set.
    chat::InFlightIds refreshInFlight;
    QStringList reported;
    QStringList resent;
    std::vector<chat::IncomingNotification> notifications;
    // Declared last because services() uses the members above, which must exist by then; it is
    // also destroyed first, before anything it refers to. A test may replace it with a router
    // built from changed services.
    std::unique_ptr<chat::InboundMessageRouter> router =
        std::make_unique<chat::InboundMessageRouter>(services(), refreshInFlight, nullptr, nullptr, nullptr);
};

}  // namespace velm::test
