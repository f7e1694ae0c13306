#pragma once

#include "platform/secure_store.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/support/scripted_server.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QJsonArray>
#include <QJsonObject>


#include <functional>
#include <optional>
#include <stdexcept>

namespace velm::test {

// The message of what the call throws, or "no error".
inline QString errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

using Reply = ScriptedServer::Reply;

// The data service with this thread's backend client on a scripted server.
class DataBackendTest : public DataServiceTest {
protected:
    DataBackendTest() {
        run(supabase::SupabaseClient::initialize(
            server.url(), QStringLiteral("anon-key"),
            supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}));
    }
    ~DataBackendTest() override { supabase::SupabaseClient::dispose(); }

    void TearDown() override {
        EXPECT_TRUE(server.unexpected().isEmpty())
            << "unexpected request: " << server.unexpected().value(0).method.toStdString() << " "
            << server.unexpected().value(0).target.toStdString();
    }

    // Over the scripted server: HTTP runs on Qt's own thread, so the fake clock moves
    // 10 ms only per 2 ms of real time and no transport time-out passes while an answer is
    // on its way; the service's own waits still take no real time.
    template <typename T>
    T run(QCoro::Task<T> task) {
        return runTask(std::move(task), &clock.clock, 10, 100000, 2);
    }

    // Signs this thread's client in as the user.
    void signIn(const QString& userId = kOwnerA) {
        server.expect("POST", "/auth/v1/token",
                      Reply::json(200, QJsonObject{{"access_token", QStringLiteral("token-") + userId},
                                                   {"token_type", "bearer"},
                                                   {"expires_in", 3600},
                                                   {"refresh_token", "refresh-1"},
                                                   {"user", QJsonObject{{"id", userId}}}}));
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("a@example.org", "a-long-password"));
    }

    // Rows of participants as the server sends them.
    static QJsonArray members(const QStringList& ids) {
        QJsonArray rows;
        for (const auto& id : ids)
            rows.append(QJsonObject{{"user_id", id}, {"left_at", QJsonValue::Null}, {"invite_status", "accepted"},
                                    {"role", "member"}});
        return rows;
    }
    void expectGet(const QString& table, const QJsonValue& answer, const QByteArray& mustContain = {}) {
        server.expect("GET", "/rest/v1/" + table, Reply::json(200, answer),
                      [mustContain](const ScriptedServer::Request& r) { return r.rawQuery().contains(mustContain); });
    }
    QList<ScriptedServer::Request> requestsTo(const QByteArray& method, const QString& table) const {
        QList<ScriptedServer::Request> out;
        for (const auto& r : server.requests()) {
            if (r.method == method && r.path() == "/rest/v1/" + table) out << r;
        }
        return out;
    }

    // Lets tasks that nobody awaits run on until the condition holds (bounded).
    void settleUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) run(core::sleep(10));
        run(core::sleep(10));
    }

    ScriptedServer server;
    platform::InMemorySecureStore store;
};

}  // namespace velm::test
