#include "velm_chat/velm_messaging_service.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

#include "core/providers.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/utils/state_error.h"
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include <QMap>

using namespace velm;
using namespace velm::test;

namespace {

// account_devices as the backend keeps it, with heartbeats that take as long as the test says.
class FakeRegistryBackend final : public chat::DeviceRegistryBackend {
public:
    std::optional<QString> signedInUserId() const override { return signedIn; }
    QCoro::Task<chat::QueryResult<bool>> insertDevice(QJsonObject row) override {
        ++writes;
        const QString id = row.value("device_id").toString();
        if (rows.contains(id)) throw supabase::PostgrestException("duplicate key", "23505");
        rows.insert(id, row);
        co_return chat::QueryResult<bool>::succeeded(true);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> refreshDevice(QString deviceId, QString, QJsonObject) override {
        ++writes;
        co_return chat::QueryResult<QJsonArray>::succeeded(QJsonArray{QJsonObject{{"device_id", deviceId}}});
    }
    QCoro::Task<chat::QueryResult<bool>> recordHeartbeat(QString, QString, QString) override {
        ++heartbeatsStarted;
        if (heartbeatMs > 0) co_await core::sleep(heartbeatMs);
        ++heartbeatsDone;
        co_return chat::QueryResult<bool>::succeeded(true);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> listDevices(QString) override {
        co_return chat::QueryResult<QJsonArray>::succeeded(QJsonArray{});
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchRevocation(QString, QString) override {
        co_return chat::QueryResult<QJsonArray>::succeeded(QJsonArray{});
    }
    QCoro::Task<chat::QueryResult<bool>> revokeDevice(QString) override {
        co_return chat::QueryResult<bool>::failed("not here");
    }

    std::optional<QString> signedIn = kOwnerA;
    QMap<QString, QJsonObject> rows;
    int writes = 0;
    int heartbeatsStarted = 0;
    int heartbeatsDone = 0;
    qint64 heartbeatMs = 0;
};

const QString kDevice = QStringLiteral("device-key-1");

// The façade over account A, with its identity state, device key, registry, package and
// computer name as each test sets them, and its own message service over the fixture's
// fake channels and backend transport.
class VelmMessagingTest : public MessagingTest {
protected:
    VelmMessagingTest() {
        authUser = supabase::AuthUser{};
        authUser->id = kOwnerA;
        authUser->email = "alice@users.velm.chat";
        authUser->userMetadata = QJsonObject{{"username", "alice"}, {"display_name", "Alice A."}};
    }
    ~VelmMessagingTest() override {
        if (facade) run(facade->dispose());
        facade.reset();
    }

    chat::VelmMessagingDeps facadeDeps() {
        chat::VelmMessagingDeps d;
        d.signedInUser = [this] { return authUser; };
        d.chatLibraryInitialized = [this] { return libraryStarted; };
        d.startChatLibrary = [this](chat::VelmChatConfig config) { return startLibrary(std::move(config)); };
        d.resolveIdentityState = [this](QString userId) { return resolve(std::move(userId)); };
        d.readDeviceKeyId = [this](QString) { return deviceKey(); };
        d.deviceRegistry = [this] { return &registry; };
        d.packageInfo = [this] {
            if (!package) throw std::runtime_error("no package");
            return *package;
        };
        d.computerName = [] { return QStringLiteral("  desk-7 \n"); };
        d.prepareScope = [this](core::ProviderScope& scope) {
            scope.overrideWith(chat::messageServiceProvider, [this](const core::ProviderRef&) {
                return std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps());
            });
        };
        return d;
    }
    chat::VelmMessagingService& makeFacade() {
        facade = std::make_unique<chat::VelmMessagingService>(&supabase::SupabaseClient::instance(), "anon",
                                                              "https://backend.test", facadeDeps());
        return *facade;
    }

    QCoro::Task<> startLibrary(chat::VelmChatConfig config) {
        startedWith = config;
        if (libraryFails) throw std::runtime_error("library start failed");
        libraryStarted = true;
        co_return;
    }
    QCoro::Task<chat::IdentityState> resolve(QString) {
        ++resolutions;
        if (!identity) throw std::runtime_error("key lookup exploded");
        co_return *identity;
    }
    QCoro::Task<std::optional<QString>> deviceKey() {
        if (deviceKeyMs > 0) co_await core::sleep(deviceKeyMs);
        co_return std::optional<QString>(deviceKeyId);
    }

    std::optional<supabase::AuthUser> authUser;
    bool libraryStarted = true;
    bool libraryFails = false;
    std::optional<chat::VelmChatConfig> startedWith;
    std::optional<chat::IdentityState> identity = chat::IdentityState::matched;
    qint64 deviceKeyMs = 0;
    std::optional<QString> deviceKeyId = kDevice;
    int resolutions = 0;
    std::optional<platform::PackageInfo> package = platform::PackageInfo{"1.4.0", "27"};
    std::shared_ptr<FakeRegistryBackend> registryBackend = std::make_shared<FakeRegistryBackend>();
    platform::InMemorySecureStore registryStore;
    chat::DeviceRegistryService registry{registryBackend, &registryStore};
    std::unique_ptr<chat::VelmMessagingService> facade;
};

TEST_F(VelmMessagingTest, TheDeviceIsRegisteredOnlyInTheStatesThatHoldTheAccountKey) {
    using S = chat::IdentityState;
    const QString contained = " - this device cannot decrypt for this account until it is linked";
    struct Case {
        std::optional<S> state;
        bool registers;
        QString warning;
    };
    const std::vector<Case> cases{
        {S::unknown, false,
         "Encryption identity unknown for user " + kOwnerA + " (key lookup failed) - continuing on the local key, nothing minted"},
        {S::virginAccount, true, {}},
        {S::orphanLocalKey, true, {}},
        {S::matched, true, {}},
        {S::zeroActiveRecoverable, true, {}},
        {S::supersededLocalKey, false, "Encryption identity contained for user " + kOwnerA + ": supersededLocalKey" + contained},
        {S::foreignLocalKey, false, "Encryption identity contained for user " + kOwnerA + ": foreignLocalKey" + contained},
        {S::newDevice, false, "Encryption identity contained for user " + kOwnerA + ": newDevice" + contained},
        {S::zeroActiveForeign, false, "Encryption identity contained for user " + kOwnerA + ": zeroActiveForeign" + contained},
        {S::zeroActiveNoLocal, false, "Encryption identity contained for user " + kOwnerA + ": zeroActiveNoLocal" + contained},
        {std::nullopt, false, "Encryption identity resolution skipped: key lookup exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state ? chat::identityStateName(*c.state).toStdString() : std::string("resolution failed"));
        logs.reset();
        registryBackend->rows.clear();
        registryBackend->writes = 0;
        identity = c.state;
        makeFacade();
        run(facade->initialize());
        EXPECT_TRUE(facade->isInitialized()) << "an identity outcome never fails initialize";
        EXPECT_EQ(registryBackend->writes, c.registers ? 1 : 0);
        EXPECT_EQ(registryBackend->rows.contains(kDevice), c.registers);
        EXPECT_EQ(facade->heartbeatArmed(), c.registers);
        if (!c.warning.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.texts().join("\n").toStdString();
        }
        run(facade->dispose());
        EXPECT_FALSE(facade->heartbeatArmed());
    }
}

TEST_F(VelmMessagingTest, TheRegistryRowNamesTheComputerAndTheVersion) {
    makeFacade();
    run(facade->initialize());
    ASSERT_TRUE(registryBackend->rows.contains(kDevice));
    const QJsonObject row = registryBackend->rows.value(kDevice);
    // Two computers of one account differ by their host names.
    EXPECT_EQ(row.value("display_name").toString(), "Linux PC (desk-7)");
    EXPECT_EQ(row.value("app_version").toString(), "1.4.0+27");
    EXPECT_EQ(row.value("platform").toString(), "linux");
    EXPECT_EQ(row.value("origin").toString(), "bootstrap");
    run(facade->dispose());

    registryBackend->rows.clear();
    package.reset();
    makeFacade();
    run(facade->initialize());
    EXPECT_TRUE(logs.contains("PackageInfo unavailable for the device registry: no package"));
    EXPECT_FALSE(registryBackend->rows.value(kDevice).contains("app_version"));

    EXPECT_EQ(chat::VelmMessagingService::appVersionText({"2.0.1", ""}), "2.0.1");
    EXPECT_EQ(chat::VelmMessagingService::appVersionText({"2.0.1", "7"}), "2.0.1+7");
}

TEST_F(VelmMessagingTest, TheHeartbeatBeatsEveryMinuteOneAtATimeAndEndsWithTheAccount) {
    registryBackend->heartbeatMs = 90000;
    makeFacade();
    run(facade->initialize());
    ASSERT_TRUE(facade->heartbeatArmed());
    advance(59000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 0) << "the first beat comes a minute after arming";
    advance(1000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 1);
    advance(60000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 1) << "a tick while a beat is in flight does nothing";
    advance(30000);
    EXPECT_EQ(registryBackend->heartbeatsDone, 1);
    advance(30000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 2);

    authUser.reset();  // signed out
    advance(60000);
    EXPECT_FALSE(facade->heartbeatArmed());
    EXPECT_EQ(registryBackend->heartbeatsStarted, 2);
}

// The start runs before a new device is linked and before a later sign-in; each of those
// must still get its registration and heartbeat.
TEST_F(VelmMessagingTest, ADeviceLinkedOrSignedInAfterTheStartArmsItsHeartbeatThen) {
    identity = chat::IdentityState::newDevice;
    makeFacade();
    run(facade->initialize());
    ASSERT_FALSE(facade->heartbeatArmed());

    facade->armDeviceHeartbeat();  // still no key: nothing
    advance(0);
    EXPECT_FALSE(facade->heartbeatArmed());
    EXPECT_EQ(registryBackend->writes, 0);

    // No key of its own yet (a new account before its set-up): not even resolved, since a
    // resolution of a new account mints its key.
    deviceKeyId.reset();
    const int resolvedBefore = resolutions;
    facade->armDeviceHeartbeat();
    advance(0);
    EXPECT_EQ(resolutions, resolvedBefore);
    EXPECT_FALSE(facade->heartbeatArmed());
    deviceKeyId = kDevice;

    identity = chat::IdentityState::matched;  // linked
    facade->armDeviceHeartbeat();
    facade->armDeviceHeartbeat();  // asked twice while the first runs
    advance(0);
    EXPECT_TRUE(facade->heartbeatArmed());
    EXPECT_EQ(registryBackend->writes, 1) << "one registration however often it is asked";
    advance(60000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 1);

    facade->armDeviceHeartbeat();  // armed already for this account and key
    advance(0);
    EXPECT_EQ(registryBackend->writes, 1);

    // Signed out and back in with a new key before the next beat noticed: the new device.
    deviceKeyId = QStringLiteral("device-key-2");
    facade->armDeviceHeartbeat();
    advance(0);
    EXPECT_TRUE(registryBackend->rows.contains("device-key-2"));
    EXPECT_EQ(registryBackend->writes, 2);
    deviceKeyId = kDevice;

    authUser->id = kOwnerB;  // a sign-in of another account
    registryBackend->rows.clear();
    registryBackend->signedIn = kOwnerB;
    facade->armDeviceHeartbeat();
    advance(0);
    EXPECT_TRUE(facade->heartbeatArmed());
    EXPECT_EQ(registryBackend->writes, 3);

    run(facade->dispose());
    facade->armDeviceHeartbeat();  // a disposed façade arms nothing
    advance(0);
    EXPECT_FALSE(facade->heartbeatArmed());
}

TEST_F(VelmMessagingTest, AFacadeDisposedBeforeTheRegistrationAnswersArmsNothing) {
    deviceKeyMs = 5000;
    makeFacade();
    run(facade->initialize());
    EXPECT_FALSE(facade->heartbeatArmed());
    run(facade->dispose());
    advance(5000);
    EXPECT_FALSE(facade->heartbeatArmed());
    advance(120000);
    EXPECT_EQ(registryBackend->heartbeatsStarted, 0);
}

TEST_F(VelmMessagingTest, TheLocalUserTakesItsNamesFromTheMetadataThenTheAddress) {
    struct Case {
        const char* name;
        QJsonObject metadata;
        std::optional<QString> email;
        QString username;
        QString displayName;
    };
    const std::vector<Case> cases{
        {"full metadata", {{"username", "ali"}, {"display_name", "Alice A."}}, "alice@x.test", "ali", "Alice A."},
        {"display name only", {{"display_name", "Alice A."}}, "alice@x.test", "Alice A.", "Alice A."},
        {"full name", {{"full_name", "Alice Full"}}, "alice@x.test", "alice", "Alice Full"},
        {"no metadata", {}, "alice@x.test", "alice", "alice"},
        {"no metadata, no address", {}, std::nullopt, "user_" + kOwnerA.left(8), "User"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        authUser->userMetadata = c.metadata;
        authUser->email = c.email;
        makeFacade();
        run(facade->initialize());
        const auto me = chat::DatabaseService::instance().getCurrentUser();
        ASSERT_TRUE(me);
        EXPECT_EQ(me->id, kOwnerA);
        EXPECT_EQ(me->username, c.username);
        EXPECT_EQ(me->displayName, c.displayName);
        run(facade->dispose());
    }
}

TEST_F(VelmMessagingTest, InitializeStartsTheLibraryOnceAndOnlyItsFailureReachesTheCaller) {
    libraryStarted = false;
    libraryFails = true;
    makeFacade();
    EXPECT_THROW(run(facade->initialize()), std::runtime_error);
    EXPECT_FALSE(facade->isInitialized());
    EXPECT_EQ(facade->messageService(), nullptr);
    EXPECT_THROW(run(facade->sendTextMessage("hi", kOwnerB)), chat::StateError);
    facade->invalidateOwnJoinedAtCache(kChat1);  // nothing to forward to yet

    libraryFails = false;
    run(facade->initialize());
    ASSERT_TRUE(startedWith);
    EXPECT_EQ(startedWith->supabase.url, "https://backend.test");
    EXPECT_EQ(startedWith->supabase.anonKey, "anon");
    EXPECT_NE(startedWith->authProvider, nullptr);
    EXPECT_TRUE(facade->isInitialized());
    ASSERT_NE(facade->messageService(), nullptr);

    startedWith.reset();
    run(facade->initialize());
    EXPECT_FALSE(startedWith) << "the library starts once";
    EXPECT_TRUE(logs.contains("VelmMessagingService already initialized"));
    EXPECT_EQ(registryBackend->writes, 1);
    EXPECT_EQ(channels->messages.size() + channels->receipts.size(), 0u) << "the façade's service opens no channel";

    // The chat list is the session's; without one it is refused.
    EXPECT_NE(facade->conversationsStream(), nullptr);
    signOut();
    EXPECT_THROW(facade->conversationsStream(), chat::NoChatSession);
}

TEST_F(VelmMessagingTest, ATextSendAnswersAResultForEveryOutcome) {
    enum class Backend { sends, refusesInsert, noConversation };
    Backend backend = Backend::sends;
    transport->handler = [&backend](const supabase::HttpRequest& r) {
        auto json = [](const QJsonValue& body, int status = 200) {
            const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                     : body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
                                                       : "\"" + body.toString().toUtf8() + "\"";
            return supabase::HttpResponse{status, {{"Content-Type", "application/json"}}, bytes};
        };
        const QString path = r.url.path();
        if (path.endsWith("/rpc/get_or_create_direct_conversation")) {
            if (backend == Backend::noConversation) return json(QJsonObject{{"message", "permission denied"}, {"code", "42501"}}, 403);
            return json(QJsonValue(kChat1));
        }
        if (path.endsWith("/rest/v1/conversations")) return json(QJsonArray{QJsonObject{{"is_group", false}}});
        if (path.endsWith("/rest/v1/participants"))
            return json(QJsonArray{QJsonObject{{"user_id", kOwnerA}}, QJsonObject{{"user_id", kOwnerB}}});
        if (path.endsWith("/rest/v1/messages") && r.method == "POST") {
            if (backend == Backend::refusesInsert)
                return json(QJsonObject{{"code", "42501"}, {"message", "new row violates row-level security"}}, 403);
            return json(QJsonObject{{"id", "x"}, {"created_at", "2025-03-01T10:00:05.123456+00:00"}}, 201);
        }
        if (path.endsWith("/rest/v1/messages")) return json(QJsonArray{});
        return json(QJsonObject{{"message", "unexpected"}}, 500);
    };
    makeFacade();
    run(facade->initialize());

    struct Case {
        Backend backend;
        bool success;
        std::optional<QString> conversationId;
        QString error;
        bool peerHasKey = true;
    };
    const QString withoutKey = QString::fromUtf8(chat::send_failure_reason::kPeerWithoutKey);
    const std::vector<Case> cases{
        {Backend::sends, false, std::nullopt, withoutKey, false},
        {Backend::sends, true, kChat1, {}},
        {Backend::refusesInsert, false, std::nullopt, "Failed to send message"},
        {Backend::noConversation, false, std::nullopt, "permission denied"},
    };
    const auto keysOfB = keys->keys.value(kOwnerB);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.backend));
        backend = c.backend;
        if (!c.peerHasKey) keys->keys.remove(kOwnerB);
        const chat::MessageResult result = run(facade->sendTextMessage("a report", kOwnerB));
        keys->keys.insert(kOwnerB, keysOfB);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.conversationId, c.conversationId);
        EXPECT_FALSE(result.messageId.has_value());
        if (!c.error.isEmpty()) {
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(result.error->contains(c.error)) << result.error->toStdString();
        }
        const auto left =
            db().select("SELECT encryption_error FROM messages WHERE content = 'a report' AND status IN ('failed', 'sending')");
        if (c.peerHasKey) {
            // A send answered as failed leaves nothing for the automatic resend to send later.
            EXPECT_TRUE(left.empty());
        } else {
            // To someone without a key the text stays, with the reason its bubble shows, for
            // the resend pass once the key exists.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left.front().at(0).toText(), withoutKey);
            db().execute("DELETE FROM messages WHERE content = 'a report'");
        }
    }
    EXPECT_TRUE(logs.contains("Failed to send text message: "));
}

}  // namespace
