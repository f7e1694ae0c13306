#pragma once

#include "platform/secure_store.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/support/scripted_server.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <optional>
#include <stdexcept>

namespace velm::test {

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

    // Runs the task over the scripted server. HTTP runs on Qt's own thread, so the fake
    // clock moves 10 ms only per 2 ms of real time: a transport time-out cannot pass while
    // an answer is on its way, and the service's own waits still take no real time.
    template <typename T>
    T run(QCoro::Task<T> task) {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        std::exception_ptr error;
        bool done = false;
        auto body = [&]() -> QCoro::Task<> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    result = true;
                } else {
                    result = co_await std::move(task);
                }
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto running = body();
        QElapsedTimer real;
        real.start();
        qint64 lastStep = 0;
        for (int i = 0; !done && i < 100000; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
            if (done || real.elapsed() - lastStep < 2) continue;
            lastStep = real.elapsed();
            clock.clock.advance(10);
        }
        if (!done) throw std::runtime_error("the task did not finish");
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return std::move(*result);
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
