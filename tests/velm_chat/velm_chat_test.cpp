#include "velm_chat/velm_chat.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/event_wait.h"
#include "velm_chat/config/chat_auth_provider.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/call/webrtc_global_options.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/log_noise_filter.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using chat::VelmChat;

namespace {

chat::VelmChatConfig configFor(const QString& url, std::shared_ptr<chat::ChatAuthProvider> provider = nullptr) {
    return chat::VelmChatConfig{{url, QStringLiteral("anon-") + url}, std::move(provider), {}};
}

QCoro::Task<bool> initializeAndAnswer(QString url) {
    co_await VelmChat::initialize(configFor(url));
    co_return true;
}

// Starts an initialize call without awaiting it.
auto startInitialize(const QString& url) { return test::PendingTask<bool>(initializeAndAnswer(url)); }

// A platform that gives no temporary folder (the log files still have their folder).
class NoTemporaryFolder final : public platform::AppFolders {
public:
    explicit NoTemporaryFolder(const platform::AppFolders& real) : real_(real) {}
    QString applicationSupport() const override { return real_.applicationSupport(); }
    QString temporary() const override { return {}; }
    QString documents() const override { return real_.documents(); }
    QString downloads() const override { return real_.downloads(); }

private:
    const platform::AppFolders& real_;
};

// The lines the log store keeps of these info lines: it drops routine phrases.
QStringList storedInfo(const QStringList& texts) {
    QStringList out;
    for (const QString& t : texts) {
        if (!chat::LogNoiseFilter::containsPhrase(t)) out.append(t);
    }
    return out;
}

// A secure store that answers reads after a delay, as a keychain over D-Bus does.
class SlowSecureStore final : public platform::SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await core::sleep(delayMs);
        co_return co_await inner.read(key);
    }
    QCoro::Task<> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { return inner.remove(key); }
    QCoro::Task<QStringList> keys() override { return inner.keys(); }

    platform::InMemorySecureStore inner;
    qint64 delayMs = 0;
};

class VelmChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        platform::SecureStore::install(&secure);
    }
    void TearDown() override {
        resetAll();
        platform::SecureStore::install(nullptr);
    }
    static void resetAll() {
        VelmChat::reset();
        supabase::SupabaseClient::dispose();
        chat::NetworkHealth::reset();
        core::ThreadContext::reset<chat::BackgroundDownloadManager>();
        core::ThreadContext::reset<chat::BackgroundUploadManager>();
        chat::EncryptionService::groupCatchupEnabledCheck() = nullptr;
    }

    void initialize(const QString& url) { test::runTask(VelmChat::initialize(configFor(url)), &fake.clock); }
    int count(const QString& fragment) { return int(logs.texts().filter(fragment).size()); }

    test::FakeClockScope fake;
    test::FakeConnectivity connectivity;
    test::TempDir dir;
    test::LogCapture logs;
    test::PreferencesScope prefs;
    SlowSecureStore secure;
};

TEST_F(VelmChatTest, RunsTheStepsInOrder) {
    EXPECT_FALSE(chat::EncryptionService::groupCatchupEnabled());
    // The shell made the client first, with its own transport; the entry keeps it.
    auto transport = std::make_shared<test::FakeHttpTransport>();
    transport->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{503, {}, {}}; };
    test::runTask(supabase::SupabaseClient::initialize(QUrl("https://shell.test"), "shell-key", {transport, nullptr}),
                  &fake.clock);
    initialize("https://backend.test");
    const auto& folders = platform::AppFolders::instance();
    EXPECT_EQ(logs.texts(),
              storedInfo({"Initializing VelmChat...",
                           "WEBRTC: applying global init (ignore loopback adapter)...",
                           "WEBRTC: global init OK — loopback adapter ignored",
                           "MediaPathResolver initialized: documents=" + folders.applicationSupport() +
                               ", cache=" + folders.temporary(),
                           "Supabase initialized (or reused existing instance)",
                           "Initializing encryption service...",
                           "Encryption service initialized",
                           "Encryption service initialized",
                           "Initializing BackgroundDownloadManager...",
                           "BackgroundDownloadManager initialized",
                           "Background download manager initialized",
                           "Initializing BackgroundUploadManager...",
                           "BackgroundUploadManager initialized",
                           "Background upload manager initialized",
                           "VelmChat initialization complete"}));
    EXPECT_TRUE(VelmChat::isInitialized());
    EXPECT_EQ(supabase::SupabaseClient::instance().url(), QUrl("https://shell.test"));
    auto& stored = platform::Preferences::instance();
    EXPECT_EQ(stored.getString("supabase_url"), "https://backend.test");
    EXPECT_EQ(stored.getString("supabase_anon_key"), "anon-https://backend.test");
    EXPECT_EQ(chat::WebRtcGlobalOptions::current().value("networkIgnoreMask").toStringList(),
              QStringList{"adapterTypeLoopback"});
    EXPECT_TRUE(chat::EncryptionService::groupCatchupEnabled());

    // Reachability probes the backend's health endpoint; any answer counts as reachable.
    EXPECT_TRUE(test::runTask(chat::NetworkHealth::probe(true), &fake.clock));
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].url.toString(), "https://backend.test/auth/v1/health");
    EXPECT_EQ(transport->requests[0].timeoutMs, 4000);
}

// A reset takes back the device registry the entry installed, and only that one: a key
// service made afterwards must not register through a registry left from a former run.
TEST_F(VelmChatTest, AResetTakesBackOnlyTheDeviceRegistryItInstalled) {
    initialize("https://backend.test");
    EXPECT_NE(chat::DeviceRegistrar::installed(), nullptr);
    VelmChat::reset();
    EXPECT_EQ(chat::DeviceRegistrar::installed(), nullptr);
    EXPECT_EQ(chat::DeviceRegistryService::instance(), nullptr);

    chat::DeviceRegistryService hosts(nullptr);
    chat::DeviceRegistryService::install(&hosts);
    resetAll();
    initialize("https://backend.test");
    VelmChat::reset();
    EXPECT_EQ(chat::DeviceRegistryService::instance(), &hosts);
    chat::DeviceRegistryService::install(nullptr);
}

TEST_F(VelmChatTest, ConcurrentCallsShareOneRunAndLaterCallsOnlyWarn) {
    secure.delayMs = 500;  // the backend client's session restore waits on the store
    auto first = startInitialize("https://one.test");
    auto second = startInitialize("https://two.test");
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    fake.clock.advance(500);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_NO_THROW(first.value());
    EXPECT_NO_THROW(second.value());
    EXPECT_EQ(count("Initializing VelmChat..."), 1);

    logs.reset();
    initialize("https://three.test");
    EXPECT_EQ(logs.summaries(), QStringList{"WARN velm_chat VelmChat already initialized"});
    EXPECT_EQ(VelmChat::config().supabase.url, "https://one.test");
}

TEST_F(VelmChatTest, AFailedStepKeepsTheConfigurationAndARetryRunsEveryStep) {
    NoTemporaryFolder noTemporary(*dir.folders());
    platform::AppFolders::install(&noTemporary);
    EXPECT_THROW(initialize("https://one.test"), std::runtime_error);
    platform::AppFolders::install(dir.folders());

    EXPECT_FALSE(VelmChat::isInitialized());
    EXPECT_EQ(VelmChat::config().supabase.url, "https://one.test");
    EXPECT_FALSE(chat::EncryptionService::groupCatchupEnabled());
    EXPECT_EQ(logs.texts().filter("VelmChat initialization failed").size(), 1);
    EXPECT_TRUE(logs.contains("MediaPathResolver: the platform gave no application-support or temporary folder"));
    EXPECT_FALSE(supabase::SupabaseClient::isInitialized());

    initialize("https://retry.test");
    EXPECT_TRUE(VelmChat::isInitialized());
    EXPECT_EQ(VelmChat::config().supabase.url, "https://retry.test");
    EXPECT_EQ(platform::Preferences::instance().getString("supabase_url"), "https://retry.test");
    EXPECT_EQ(count("Initializing VelmChat..."), 2);
    EXPECT_EQ(count("WEBRTC: applying global init"), 2);
    EXPECT_TRUE(chat::EncryptionService::groupCatchupEnabled());
}

TEST_F(VelmChatTest, GettersNeedAStoredConfiguration) {
    const std::function<void()> getters[] = {
        [] { VelmChat::config(); },
        [] { VelmChat::authProvider(); },
        [] { VelmChat::currentUser(); },
        [] { VelmChat::currentUserId(); },
    };
    for (const auto& getter : getters) {
        try {
            getter();
            ADD_FAILURE() << "no state error";
        } catch (const chat::StateError& e) {
            EXPECT_STREQ(e.what(), "VelmChat not initialized. Call VelmChat.initialize() first.");
        }
    }
}

TEST(SupabaseAuthProviderTest, DisplayNameFallsBackThroughMetadataAndEmail) {
    struct Case {
        std::optional<QString> email;
        QJsonObject metadata;
        QString displayName;
    };
    const Case cases[] = {
        {"ana@velm.test", {{"display_name", "Ana B."}, {"full_name", "Ana Berg"}}, "Ana B."},
        {"ana@velm.test", {{"full_name", "Ana Berg"}}, "Ana Berg"},
        {"ana@velm.test", {{"display_name", 5}}, "ana"},
        {"ana@velm.test", {}, "ana"},
        {std::nullopt, {}, "User"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.displayName.toStdString());
        supabase::AuthUser user;
        user.id = "u-1";
        user.email = c.email;
        user.userMetadata = c.metadata;
        EXPECT_EQ(chat::SupabaseAuthProvider::displayNameOf(user), c.displayName);
    }
}

TEST_F(VelmChatTest, CurrentUserComesFromTheBackendSession) {
    const QString url = "https://backend.test";
    auto provider = std::make_shared<chat::SupabaseAuthProvider>();
    test::runTask(VelmChat::initialize(configFor(url, provider)), &fake.clock);
    EXPECT_EQ(VelmChat::authProvider(), provider);
    EXPECT_EQ(VelmChat::currentUser(), std::nullopt);
    EXPECT_EQ(VelmChat::currentUserId(), std::nullopt);

    // A stored session that the backend client restores.
    const QJsonObject session{{"access_token", "access"},
                              {"refresh_token", "refresh"},
                              {"expires_at", 4102444800LL},
                              {"user", QJsonObject{{"id", "u-7"}, {"email", "ana@velm.test"}, {"user_metadata", QJsonObject{}}}}};
    test::runTask(secure.write(supabase::AuthClient::storageKeyFor(QUrl(url)),
                               QString::fromUtf8(QJsonDocument(session).toJson(QJsonDocument::Compact))),
                  &fake.clock);
    supabase::SupabaseClient::dispose();
    test::runTask(supabase::SupabaseClient::initialize(QUrl(url), "anon"), &fake.clock);
    const auto user = VelmChat::currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, "u-7");
    EXPECT_EQ(user->displayName, "ana");
    EXPECT_EQ(VelmChat::currentUserId(), "u-7");
}

TEST(ChatUserTest, EqualByIdWithTextForm) {
    const chat::ChatUser a{"u-1", "Ana"};
    EXPECT_EQ(a, (chat::ChatUser{"u-1", "Someone else"}));
    EXPECT_NE(a, (chat::ChatUser{"u-2", "Ana"}));
    EXPECT_EQ(a.toString(), "ChatUser(id: u-1, displayName: Ana)");
}

TEST_F(VelmChatTest, StoredUserIdBeforeInitialize) {
    struct Case {
        const char* name;
        std::optional<QString> legacy;
        std::optional<QString> account;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"legacy key", "u-legacy", "u-async", "u-legacy"},
        {"empty legacy key", "", "u-async", "u-async"},
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.sync.clear();
        prefs.async.clear();
        if (c.legacy) platform::Preferences::instance().setString("current_user_id", *c.legacy);
        if (c.account) test::runTask(platform::AsyncPreferences::instance().setString("velm_chat_account_v1", *c.account));
        EXPECT_EQ(test::runTask(VelmChat::getStoredUserId(), &fake.clock), c.expected);
    }
    EXPECT_FALSE(VelmChat::isInitialized());
    EXPECT_FALSE(supabase::SupabaseClient::isInitialized());
}

}  // namespace
