// Push-token registration against the local backend: a device whose push facility issues a
// token registers it once a week per user, another account can neither read nor change nor
// remove it, and sign-out removes it, except where the token request fails (the desktop).
#include "core/clock.h"
#include "platform/preferences.h"
#include "platform/push_messaging.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/signed_in_thread.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/services/friendship/push_token_registration.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::runTask;

namespace {

// A phone's push facility: it has a token to give.
class IssuingPushMessaging final : public platform::PushMessaging {
public:
    QCoro::Task<std::optional<QString>> getToken() override { co_return std::optional<QString>(token); }
    QString authorizationStatus() const override { return QStringLiteral("authorized"); }
    QString token = QStringLiteral("fcm-token-0123456789abcdefghijklmnopqrstuvwxyz");
};

QJsonArray rowsOf(const QString& table, const QString& column, const QString& value) {
    return runTask(supabase::SupabaseClient::instance().from(table).select("*").eq(column, value).execute()).toArray();
}

// The signed-in account's own profile token, which only it reads.
QJsonValue ownProfileToken() {
    return runTask(supabase::SupabaseClient::instance().rpc("own_push_token"));
}

class PushTokenOnDevserver : public ::testing::Test {
protected:
    void SetUp() override { platform::PushMessaging::install(&push); }
    void TearDown() override { platform::PushMessaging::install(nullptr); }

    // Runs the body on a thread of its own, signed in as the user there.
    void as(const test::BackendUser& user, const std::function<void()>& body) {
        test::runOnThreads({[&] {
            test::SignedInThread session(backend, user);
            body();
        }});
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    IssuingPushMessaging push;
};

TEST_F(PushTokenOnDevserver, ATokenIsTheAccountsOwnAndGoesAtSignOut) {
    const test::BackendUser alice = backend.signUp("PushAlice");
    const test::BackendUser mallory = backend.signUp("PushMallory");
    as(alice, [&] {
        runTask(push_token_registration::fetchAndSaveToken());
        const QJsonArray devices = rowsOf("user_devices", "user_id", alice.id);
        ASSERT_EQ(devices.size(), 1);
        const QJsonObject device = devices[0].toObject();
        EXPECT_EQ(device.value("fcm_token").toString(), push.token);
        EXPECT_EQ(device.value("device_type").toString(), "velm");
        EXPECT_TRUE(device.value("device_identifier").toString().endsWith("_" + push.token.left(8)));
        EXPECT_EQ(ownProfileToken().toString(), push.token);
        EXPECT_FALSE(logs.texts().join("\n").contains(push.token)) << "a token is logged by its first 20 characters only";
    });

    // The same token of the same user: fresh for 7 days, saved again after them.
    struct Case {
        qint64 ageDays;
        bool saved;
    };
    for (const Case c : {Case{6, false}, Case{8, true}}) {
        SCOPED_TRACE(c.ageDays);
        platform::Preferences::instance().setInt("last_saved_fcm_timestamp",
                                                 core::clock().nowMs() - c.ageDays * 24 * 3600 * 1000);
        const qint64 before = core::clock().nowMs();
        as(alice, [&] { runTask(push_token_registration::fetchAndSaveToken()); });
        EXPECT_EQ(*platform::Preferences::instance().getInt("last_saved_fcm_timestamp") >= before, c.saved);
    }

    // Another account sees none of it and changes none of it.
    as(mallory, [&] {
        EXPECT_TRUE(rowsOf("user_devices", "user_id", alice.id).isEmpty());
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        runTask(client.from("user_devices").update(QJsonObject{{"fcm_token", "hijacked"}}).eq("user_id", alice.id).execute());
        runTask(client.from("user_devices").remove().eq("user_id", alice.id).execute());
        runTask(client.from("profiles").update(QJsonObject{{"fcm_token", QJsonValue::Null}}).eq("id", alice.id).execute());
        const QJsonObject forged{{"user_id", alice.id}, {"fcm_token", "mallory-token"}, {"device_identifier", "forged"}};
        EXPECT_ANY_THROW(runTask(client.from("user_devices").insert(forged).execute()));
        // Her own sign-out removes her rows only.
        runTask(push_token_registration::clearToken());
    });
    as(alice, [&] {
        const QJsonArray devices = rowsOf("user_devices", "user_id", alice.id);
        ASSERT_EQ(devices.size(), 1);
        EXPECT_EQ(devices[0].toObject().value("fcm_token").toString(), push.token);
        EXPECT_EQ(ownProfileToken().toString(), push.token);
    });

    // The desktop's facility: the token request fails, so sign-out removes nothing.
    platform::PushMessaging::install(nullptr);
    as(alice, [&] { runTask(push_token_registration::clearToken()); });
    platform::PushMessaging::install(&push);
    as(alice, [&] { EXPECT_EQ(rowsOf("user_devices", "user_id", alice.id).size(), 1); });

    // Alice signs out where a token is issued: her rows go, on all her devices.
    as(alice, [&] {
        runTask(push_token_registration::clearToken());
        EXPECT_TRUE(rowsOf("user_devices", "user_id", alice.id).isEmpty());
        EXPECT_TRUE(ownProfileToken().isNull());
    });
    EXPECT_FALSE(platform::Preferences::instance().getString("last_saved_fcm_token").has_value());
}

}  // namespace
