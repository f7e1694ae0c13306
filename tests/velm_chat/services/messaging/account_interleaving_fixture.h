#pragma once

// Account-owned flows stopped at each of their server calls (or, for the local clears, each
// file removal, for the group key catch-up each key backend call, and for the paced ones
// each timer they start), and again at each of their worker hops, while account A signs
// out and account B, who shares A's direct chat and group, signs in: whatever the flow does
// after the switch must not reach B's rows, B's files, B's preferences or the server under
// B's token, and the flow must end (done for A, or failed) instead of hanging.
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "core/completer.h"
#include "core/worker.h"
#include "tests/support/test_clip.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/chats/message_retention_service.h"
#include "velm_chat/services/data/session_file_removal.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/identity/group_key_catchup.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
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

#include <algorithm>
#include <functional>

namespace velm::test {
namespace account_interleaving {

inline const QString kGroup = QStringLiteral("c0000000-0000-4000-8000-000000000009");
inline const QString kNewcomer = QStringLiteral("33333333-3333-4333-8333-333333333333");
// A call of A's to B that ended without a record on this device.
inline const QString kCall = QStringLiteral("ca000000-0000-4000-8000-000000000001");
// The note's message of A's friend request: neither account holds it yet.
inline const QString kIntroMessage = QStringLiteral("m0000000-0000-4000-8000-0000000000a1");

template <typename T>
inline QCoro::Task<> settled(QCoro::Task<T> task) {
    co_await std::move(task);
}

inline QJsonObject participant(const QString& id, const QString& conversation, bool admin) {
    return {{"user_id", id},        {"conversation_id", conversation}, {"role", admin ? "admin" : "member"},
            {"left_at", QJsonValue()}, {"invite_status", "accepted"},      {"joined_at", "2026-12-01T00:00:00Z"}};
}

// What the server answers a flow: enough of each table for every flow of the table below to
// go on to its next call.
inline supabase::HttpResponse serverAnswer(const supabase::HttpRequest& r) {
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
        // B answers the reports: the support account shares A's chat, as the sharpest case.
        if (query.contains("username=eq.support"))
            return reply(QJsonArray{QJsonObject{{"id", kOwnerB}, {"username", "support"}, {"display_name", "Support"}}});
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
    if (path.endsWith("/rest/v1/calls")) {
        if (r.method != "GET" || !query.contains("caller_id=eq." + kOwnerA)) return reply(QJsonArray{});
        return reply(QJsonArray{QJsonObject{{"id", kCall},
                                            {"conversation_id", kChat1},
                                            {"caller_id", kOwnerA},
                                            {"callee_id", kOwnerB},
                                            {"status", "ended"},
                                            {"connected_at", "2026-12-01T00:00:00Z"},
                                            {"ended_at", "2026-12-01T00:01:05Z"}}});
    }
    if (path.contains("/rpc/")) {
        if (path.endsWith("send_friend_request_with_intro"))
            return reply(QJsonObject{{"status", "pending"}, {"conversation_id", kChat1}, {"message_id", kIntroMessage}});
        if (path.endsWith("get_or_create_direct_conversation")) return {200, {{"Content-Type", "application/json"}},
                                                                        "\"" + kChat1.toUtf8() + "\""};
        return reply(QJsonValue());
    }
    if (path.contains("/storage/v1/")) return reply(QJsonObject{{"Key", path}});
    return reply(QJsonArray{});
}

// Every row of every table of a database (the installed chat database, say), as text: what
// must not change.
template <typename Database>
QStringList everyRow(Database& db) {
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
inline QStringList preferencesOf(const QString& owner) {
    QStringList out;
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const QString& key : prefs.keysWithPrefix(QString())) {
        if (key.contains(owner)) out << key + "=" + prefs.getString(key).value_or(QStringLiteral("?"));
    }
    out.sort();
    return out;
}

// The files below the test's folders whose path names the account, with their sizes.
inline QStringList filesOf(const QString& root, const QString& owner) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(owner)) out << path + " " + QString::number(QFileInfo(path).size());
    }
    out.sort();
    return out;
}

// The file removals of the local clears and the retention sweep, which make no server call:
// the removal of that number (counted from 1) waits until the test lets it go on.
struct FileRemovalHold {
    std::optional<size_t> holdAt;
    size_t calls = 0;
    std::vector<std::shared_ptr<core::Completer<void>>> held;
};

inline QCoro::Task<> holdThenRemove(FileRemovalHold* hold, std::shared_ptr<chat::ChatSession> session, QString storedPath) {
    if (++hold->calls == hold->holdAt) {
        auto done = std::make_shared<core::Completer<void>>();
        hold->held.push_back(done);
        co_await done->wait();
    }
    co_await chat::deleteFileOfSession(&chat::DatabaseService::instance(), std::move(session), std::move(storedPath));
}

// The timers of the flows (their pauses, polls and debounces): the one started of that
// number (counted from 1) does not fire until the test lets it, unless it was cancelled.
class TimerHold final : public core::Clock {
public:
    explicit TimerHold(core::Clock& inner) : inner_(inner) {}
    qint64 nowMicros() const override { return inner_.nowMicros(); }
    qint64 monotonicMs() const override { return inner_.monotonicMs(); }
    core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override {
        if (repeating || ++calls != holdAt) return inner_.startTimer(ms, repeating, std::move(callback));
        auto state = std::make_shared<core::TimerHandle::State>();
        held.push_back({state, std::move(callback)});
        return core::TimerHandle(state);
    }
    struct Held {
        std::shared_ptr<core::TimerHandle::State> state;
        std::function<void()> callback;
    };
    std::optional<size_t> holdAt;
    size_t calls = 0;
    std::vector<Held> held;

private:
    core::Clock& inner_;
};

// The flows' hops to a worker thread (database scans, file and crypto work): the one of that
// number (counted from 1) does not hand its answer back until the test lets it.
class WorkerHops final : public core::WorkerHopHold {
public:
    std::shared_ptr<core::Completer<void>> hold() override {
        if (++calls != holdAt) return nullptr;
        held.push_back(std::make_shared<core::Completer<void>>());
        return held.back();
    }
    std::optional<size_t> holdAt;
    size_t calls = 0;
    std::vector<std::shared_ptr<core::Completer<void>>> held;
};

// What stops a flow: its k-th server request, file removal, key backend call, timer or
// worker hop.
enum class Stop { request, fileRemoval, keyCall, timer, workerHop };

class AccountInterleaving : public MessagingTest {
protected:
    AccountInterleaving() {
        chat::GroupCatchupHooks hooks;
        hooks.enabled = [] { return true; };
        hooks.signedInUserId = [this] { return user; };
        hooks.makeService = [this] { return accountA->freshService(); };
        chat::EncryptionService::installGroupCatchupHooks(hooks);
        core::Clock::install(&timers);
        core::WorkerHopHold::install(&hops);
    }
    ~AccountInterleaving() override {
        core::WorkerHopHold::install(nullptr);
        core::Clock::install(&clock.clock);
        chat::EncryptionService::installGroupCatchupHooks(chat::GroupCatchupHooks{});
    }

    // A picture of each account's: A's own and B's, in both accounts' media folders under the
    // same names, as two accounts in one chat keep them.
    void seedMedia(const QString& owner) {
        chat::ChatDatabase& d = db();
        for (int n : {5, 6}) {
            const QString stored = QStringLiteral("image_messages/") + testId('m', n) + QStringLiteral(".jpg");
            auto m = ChatDbFixture::message(n, kChat1, n == 5 ? kOwnerA : kOwnerB);
            m.type = QStringLiteral("image");
            m.mediaPath = stored;
            m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1735000000000LL + n * 1000LL, true);
            d.insert(m);
            const QString path = chat::MediaPathResolver::accountMediaPath(chat::AccountId(owner)) + '/' + stored;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write("picture bytes of " + owner.toUtf8());
        }
    }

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
        run(chat::MediaPathResolver::initialize());
        seed(kOwnerA);
        seedMedia(kOwnerA);
        keys->holdAt.reset();
        keys->epochCreators.clear();
        keys->wraps.clear();
        keys->rotations.clear();
        files.holdAt.reset();
        timers.holdAt.reset();
        timers.held.clear();
        hops.holdAt.reset();
        hops.held.clear();
        retry.reset();
        make();
        retry = std::make_unique<chat::MessageRetryService>(chat::DatabaseService::instance(), [] { return true; });
        retry->initialize([this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
        });
        transport->holdAt.reset();
        transport->handler = [this](const supabase::HttpRequest& r) {
            if (!r.url.path().endsWith("/auth/v1/token")) return answer(r);
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}},
                                          QByteArray(R"({"access_token":"token-a","token_type":"bearer","expires_in":3600,)"
                                                     R"("refresh_token":"refresh-a","user":{"id":")") +
                                              kOwnerA.toUtf8() + "\"}}"};
        };
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("a@example.org", "a-long-password"));
        transport->handler = answer;
    }

    // A signs out and B signs in on this device and on the client.
    void switchToB() {
        transport->holdAt.reset();
        user = storedUser = kOwnerB;
        signOut();
        signedOutOnDevice();
        run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host));
        seed(kOwnerB);
        seedMedia(kOwnerB);
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("b@example.org", "b-long-password"));
    }

    struct Flow {
        const char* name;
        std::function<QCoro::Task<>()> start;
        Stop stop = Stop::request;
        // Also stopped at each of its worker hops.
        bool workerHops = true;
    };

    // Holds the flow's k-th suspension of its kind, counted from now.
    void holdAt(Stop stop, size_t k) {
        switch (stop) {
            case Stop::request: transport->holdAt = transport->requests.size() + k; break;
            case Stop::fileRemoval: files.holdAt = files.calls + k; break;
            case Stop::keyCall: keys->holdAt = keys->calls + k; break;
            case Stop::timer: timers.holdAt = timers.calls + k; break;
            case Stop::workerHop: hops.holdAt = hops.calls + k; break;
        }
    }
    bool holding(Stop stop) const {
        switch (stop) {
            case Stop::request: return !transport->held.empty();
            case Stop::fileRemoval: return !files.held.empty();
            case Stop::keyCall: return !keys->held.empty();
            case Stop::timer: return !timers.held.empty();
            case Stop::workerHop: return !hops.held.empty();
        }
        return false;
    }
    // Takes what is held, if anything, and answers how to let it go on.
    std::optional<std::function<void()>> takeHeld(Stop stop) {
        const auto released = [](auto& held) -> std::optional<std::function<void()>> {
            if (held.empty()) return std::nullopt;
            auto one = held.back();
            held.clear();
            return [one] { one->complete(); };
        };
        switch (stop) {
            case Stop::request: {
                if (transport->held.empty()) return std::nullopt;
                auto one = transport->held.back();
                const supabase::HttpRequest request = transport->requests[*transport->holdAt - 1];
                transport->held.clear();
                return [one, request, reply = answer] { one->complete(reply(request)); };
            }
            case Stop::fileRemoval: files.holdAt.reset(); return released(files.held);
            case Stop::keyCall: keys->holdAt.reset(); return released(keys->held);
            case Stop::workerHop: hops.holdAt.reset(); return released(hops.held);
            case Stop::timer: {
                timers.holdAt.reset();
                if (timers.held.empty()) return std::nullopt;
                TimerHold::Held one = timers.held.back();
                timers.held.clear();
                return [one] {
                    if (!one.state->active) return;
                    one.state->active = false;
                    one.callback();
                };
            }
        }
        return std::nullopt;
    }
    // A file of the account's test folder with these bytes.
    QString fileWith(const QString& name, const QByteArray& bytes) {
        QFile file(dirs.file(name));
        if (file.open(QIODevice::WriteOnly)) file.write(bytes);
        return file.fileName();
    }

    // Lets the flow run, its waits on the clock included, until the condition holds.
    bool runUntil(const std::function<bool()>& done, int steps = 400) {
        for (int i = 0; i < steps && !done(); ++i) {
            advance(25);
            waitForEvents(1);
        }
        return done();
    }

    // What the device's sign-out does beyond the chat session's end, and what else of B's
    // must not change (a derived fixture's own database).
    virtual void signedOutOnDevice() {}
    virtual QStringList otherRowsOfB() { return {}; }

    // What the server answers, the held requests included.
    std::function<supabase::HttpResponse(const supabase::HttpRequest&)> answer = serverAnswer;
    std::unique_ptr<chat::MessageRetryService> retry;
    FileRemovalHold files;
    TimerHold timers{clock.clock};
    WorkerHops hops;
    chat::BlockService blocks;
    chat::ChatManagementService::FileRemoval holdingRemoval = [this](std::shared_ptr<chat::ChatSession> session,
                                                                      QString storedPath) {
        return holdThenRemove(&files, std::move(session), std::move(storedPath));
    };
    chat::ChatManagementService management{chat::DatabaseService::instance(), holdingRemoval};
    chat::MessageRetentionService retention{chat::DatabaseService::instance(), holdingRemoval};

    chat::Message stored(int n) { return *chat::DatabaseService::instance().getMessageById(testId('m', n)); }

    // Runs each flow once for every k up to its last suspension: stopped at its k-th, A signs
    // out and B signs in, the flow goes on; B's rows, files, preferences and server rows stay
    // as they were and the flow ends.
    void runEachStoppedAtEverySuspension(const std::vector<Flow>& flows) {
        for (const Flow& flow : flows) {
            SCOPED_TRACE(flow.name);
            std::vector<Stop> stops{flow.stop};
            if (flow.workerHops && flow.stop != Stop::workerHop) stops.push_back(Stop::workerHop);
            for (const Stop stop : stops) {
                SCOPED_TRACE(stop == flow.stop ? "at its own stops" : "at its worker hops");
                int k = 1;
                for (;; ++k) {
                    SCOPED_TRACE(k);
                    startAsA();
                    holdAt(stop, size_t(k));
                    PendingTask<void> running(flow.start());
                    ASSERT_TRUE(runUntil([&] { return running.done() || holding(stop); }));
                    const std::optional<std::function<void()>> release = takeHeld(stop);
                    if (!release) break;  // past the flow's last suspension

                    switchToB();
                    const QStringList rowsOfB = everyRow(db());
                    const QStringList otherOfB = otherRowsOfB();
                    const QStringList preferencesOfB = preferencesOf(kOwnerB);
                    const QStringList filesOfB = filesOf(dirs.path(), kOwnerB);
                    const size_t switched = transport->requests.size();
                    const size_t keyCallsBefore = keys->calls;
                    (*release)();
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
                    // A key call made before the switch was made as A.
                    EXPECT_TRUE(std::none_of(keys->writeCalls.begin(), keys->writeCalls.end(),
                                             [&](size_t call) { return call > keyCallsBefore; }))
                        << "a key written after the switch";
                    EXPECT_EQ(everyRow(db()), rowsOfB) << "B's rows are untouched";
                    EXPECT_EQ(otherRowsOfB(), otherOfB) << "B's other rows are untouched";
                    EXPECT_EQ(preferencesOf(kOwnerB), preferencesOfB) << "B's preferences are untouched";
                    EXPECT_EQ(filesOf(dirs.path(), kOwnerB), filesOfB) << "B's files are untouched";
                }
                // A flow need not hop to a worker at all.
                if (stop == flow.stop) {
                    EXPECT_GT(k, 1) << "the flow never stopped where it was to be held";
                    RecordProperty(flow.name, k - 1);
                } else {
                    RecordProperty(std::string(flow.name) + "-worker-hops", k - 1);
                }
            }
        }
    }
};

}  // namespace account_interleaving
}  // namespace velm::test
