#include "velm_chat/velm_chat.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/chat_log_lines.h"
#include "tests/velm_chat/fake_http_transport.h"
#include "tests/velm_chat/started_task.h"
#include "velm_chat/config/chat_auth_provider.h"
#include "velm_chat/services/backend_client_bootstrap.h"
#include "velm_chat/services/background_download_manager.h"
#include "velm_chat/services/background_upload_manager.h"
#include "velm_chat/services/call/webrtc_global_options.h"
#include "velm_chat/services/encryption_service.h"
#include "velm_chat/services/network_health.h"
#include "velm_chat/services/supabase_auth_provider.h"
#include "velm_chat/utils/state_error.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::VelmChat;

namespace {

chat::VelmChatConfig configFor(const QString& url, std::shared_ptr<chat::ChatAuthProvider> provider = nullptr) {
    return chat::VelmChatConfig{{url, QStringLiteral("anon-") + url}, std::move(provider), {}};
}

// Starts an initialize call without awaiting it.
auto startInitialize(const QString& url) {
    return test::startTask([](QString url) -> QCoro::Task<bool> {
        co_await VelmChat::initialize(configFor(url));
        co_return true;
    }(url));
}

// Folders the platform cannot give.
class NoFolders final : public platform::AppFolders {
public:
    QString applicationSupport() const override { return {}; }
    QString temporary() const override { return {}; }
    QString documents() const override { return {}; }
    QString downloads() const override { return {}; }
};

class VelmChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        platform::Preferences::install(&prefs);
        chat::BackendClientBootstrap::install([this](QString url, QString anonKey) -> QCoro::Task<> {
            backendInits.append(url + QLatin1Char('|') + anonKey);
            if (backendDelayMs > 0) co_await core::sleep(backendDelayMs);
            if (backendFailures > 0) {
                --backendFailures;
                throw std::runtime_error("backend down");
            }
        });
    }
    void TearDown() override {
        chat::BackendClientBootstrap::install(nullptr);
        chat::BackendClientBootstrap::installTransport(nullptr);
        platform::Preferences::install(nullptr);
        resetAll();
    }
    static void resetAll() {
        VelmChat::reset();
        chat::NetworkHealth::reset();
        core::ThreadContext::reset<chat::BackgroundDownloadManager>();
        core::ThreadContext::reset<chat::BackgroundUploadManager>();
        chat::EncryptionService::groupCatchupEnabledCheck() = nullptr;
    }

    void initialize(const QString& url) { test::runTask(VelmChat::initialize(configFor(url)), &fake.clock); }

    test::FakeClockScope fake;
    test::FakeConnectivity connectivity;
    test::TempDir dir;
    platform::InMemoryPreferences prefs;
    test::ChatLogLines logs;
    QStringList backendInits;
    qint64 backendDelayMs = 0;
    int backendFailures = 0;
};

TEST_F(VelmChatTest, RunsTheStepsInOrder) {
    EXPECT_FALSE(chat::EncryptionService::groupCatchupEnabled());
    auto transport = std::make_shared<test::FakeHttpTransport>();
    transport->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{503, {}, {}}; };
    chat::BackendClientBootstrap::installTransport(transport);
    initialize("https://backend.test");
    const auto& folders = platform::AppFolders::instance();
    EXPECT_EQ(logs.texts(),
              (QStringList{"Initializing VelmChat...",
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
    EXPECT_EQ(backendInits, QStringList{"https://backend.test|anon-https://backend.test"});
    EXPECT_EQ(prefs.getString("supabase_url"), "https://backend.test");
    EXPECT_EQ(prefs.getString("supabase_anon_key"), "anon-https://backend.test");
    EXPECT_EQ(chat::WebRtcGlobalOptions::current().value("networkIgnoreMask").toStringList(),
              QStringList{"adapterTypeLoopback"});
    EXPECT_TRUE(chat::EncryptionService::groupCatchupEnabled());

    // Reachability probes the backend's health endpoint; any answer counts as reachable.
    EXPECT_TRUE(test::runTask(chat::NetworkHealth::probe(true), &fake.clock));
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].url.toString(), "https://backend.test/auth/v1/health");
    EXPECT_EQ(transport->requests[0].timeoutMs, 4000);
}

TEST_F(VelmChatTest, ConcurrentCallsShareOneRunAndLaterCallsOnlyWarn) {
    backendDelayMs = 500;
    auto first = startInitialize("https://one.test");
    auto second = startInitialize("https://two.test");
    EXPECT_FALSE(first->done());
    EXPECT_FALSE(second->done());
    fake.clock.advance(500);
    ASSERT_TRUE(first->done() && second->done());
    EXPECT_FALSE(first->error || second->error);
    EXPECT_EQ(logs.count("Initializing VelmChat..."), 1);
    EXPECT_EQ(backendInits.size(), 1);

    logs.reset();
    initialize("https://three.test");
    EXPECT_EQ(logs.summaries(), QStringList{"WARN velm_chat VelmChat already initialized"});
    EXPECT_EQ(VelmChat::config().supabase.url, "https://one.test");
}

TEST_F(VelmChatTest, AFailedStepKeepsTheConfigurationAndARetryRunsEveryStep) {
    NoFolders noFolders;
    struct Case {
        const char* name;
        bool foldersFail;
        int backendFailures;
        QString error;
        bool preferencesWritten;
    };
    const Case cases[] = {
        {"backend client", false, 1, "backend down", true},
        {"media paths", true, 0, "MediaPathResolver: the platform gave no application-support or temporary folder",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetAll();
        prefs.remove("supabase_url");
        logs.reset();
        backendFailures = c.backendFailures;
        backendDelayMs = 100;
        if (c.foldersFail) platform::AppFolders::install(&noFolders);

        // A failure after the first suspension reaches the caller that waited on the run too.
        auto first = startInitialize("https://one.test");
        auto waiting = c.foldersFail ? first : startInitialize("https://two.test");
        fake.clock.advance(100);
        ASSERT_TRUE(first->done() && waiting->done());
        for (const auto& call : {first, waiting}) {
            ASSERT_TRUE(call->error);
            EXPECT_EQ(core::exceptionText(call->error), c.error);
        }
        EXPECT_FALSE(VelmChat::isInitialized());
        EXPECT_EQ(VelmChat::config().supabase.url, "https://one.test");
        EXPECT_FALSE(chat::EncryptionService::groupCatchupEnabled());
        EXPECT_TRUE(logs.contains("ERROR velm_chat VelmChat initialization failed"));
        EXPECT_FALSE(logs.contains("VelmChat initialization complete"));
        EXPECT_EQ(prefs.getString("supabase_url").has_value(), c.preferencesWritten);

        platform::AppFolders::install(dir.folders());
        initialize("https://retry.test");
        EXPECT_TRUE(VelmChat::isInitialized());
        EXPECT_EQ(VelmChat::config().supabase.url, "https://retry.test");
        EXPECT_EQ(prefs.getString("supabase_url"), "https://retry.test");
        EXPECT_EQ(logs.count("Initializing VelmChat..."), 2);
        EXPECT_EQ(logs.count("WEBRTC: applying global init"), 2);
        EXPECT_EQ(logs.count("MediaPathResolver initialized"), c.foldersFail ? 1 : 2);
        EXPECT_EQ(backendInits.size(), c.foldersFail ? 1 : 2);
        backendInits.clear();
        EXPECT_TRUE(logs.contains("VelmChat initialization complete"));
    }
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
            EXPECT_EQ(e.message(), "VelmChat not initialized. Call VelmChat.initialize() first.");
        }
    }
}

TEST_F(VelmChatTest, CurrentUserComesFromTheSessionUser) {
    std::optional<chat::AuthSessionUser> session;
    auto provider = std::make_shared<chat::SupabaseAuthProvider>([&] { return session; });
    test::runTask(VelmChat::initialize(configFor("https://backend.test", provider)), &fake.clock);
    EXPECT_EQ(VelmChat::authProvider(), provider);
    EXPECT_EQ(VelmChat::currentUser(), std::nullopt);
    EXPECT_EQ(VelmChat::currentUserId(), std::nullopt);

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
        session = chat::AuthSessionUser{"u-1", c.email, c.metadata};
        const auto user = VelmChat::currentUser();
        ASSERT_TRUE(user);
        EXPECT_EQ(user->id, "u-1");
        EXPECT_EQ(user->displayName, c.displayName);
        EXPECT_EQ(VelmChat::currentUserId(), "u-1");
    }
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
        std::optional<QJsonValue> legacy;
        std::optional<QString> account;
        std::optional<QString> expected;
        QStringList lines;
    };
    const Case cases[] = {
        {"legacy key", QJsonValue("u-legacy"), "u-async", "u-legacy", {}},
        {"empty legacy key", QJsonValue(""), "u-async", "u-async", {}},
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, {}},
        {"empty account key", std::nullopt, "", std::nullopt, {}},
        {"legacy key not text", QJsonValue(7), "u-async", "u-async",
         {"WARN velm_chat [ACCOUNT_STORE] legacy read failed: the preference current_user_id is not text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.remove("current_user_id");
        prefs.remove("velm_chat_account_v1");
        if (c.legacy) prefs.setValue("current_user_id", *c.legacy);
        if (c.account) prefs.setString("velm_chat_account_v1", *c.account);
        logs.reset();
        EXPECT_EQ(test::runTask(VelmChat::getStoredUserId(), &fake.clock), c.expected);
        EXPECT_EQ(logs.summaries(), c.lines);
    }
    EXPECT_FALSE(VelmChat::isInitialized());
}

}  // namespace
