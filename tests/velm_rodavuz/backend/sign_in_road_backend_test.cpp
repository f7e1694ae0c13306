/*
 * Walks a new account through the sign-in routing against the test backend: registration with a
 * captcha, encryption set-up, the profile step, home, then sign-out and a second sign-in. The
 * fixture joins a real client, auth service and AuthWrapper, while DeviceServices gives the
 * wrapper encryption services over one in-memory key store and answers the profile and school
 * calls with stubs. The test acts on the screen the wrapper currently shows, then waits for the
 * next page by name, because the steps depend on backend replies and drawn frames.
 */
#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QCoreApplication>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Runs each backend call once (the resilient wrapper's retries are its own tests).
QCoro::Task<chat::QueryResult<QJsonValue>> runOnce(std::function<QCoro::Task<QJsonValue>()> operation) {
    QString error;
    try {
        auto value = co_await operation();
        co_return chat::QueryResult<QJsonValue>::succeeded(value);
    } catch (const supabase::PostgrestException& e) {
        // 23505 is PostgreSQL's unique violation. It is passed on as an exception instead of
        // becoming a failed result, so a duplicate row stays distinguishable from other errors.
        if (e.code() == QStringLiteral("23505")) throw;
        error = e.toString();
    } catch (...) {
        error = core::currentExceptionText();
    }
    co_return chat::QueryResult<QJsonValue>::failed(error);
}

// The routing's services over one device's key store and the test's backend client.
class DeviceServices final : public AuthWrapperServices {
public:
    DeviceServices(supabase::SupabaseClient& client, platform::SecureStore& keys) : client_(client), keys_(keys) {}

    // Builds a new service on each call. What lasts from one call to the next is the key store and
    // the client behind it, so keys saved during the set-up can be found by a later
    // validateKeys().
    std::shared_ptr<chat::EncryptionService> service() {
        auto* c = &client_;
        // The runner ignores its two numeric arguments and makes a single attempt, so a failing
        // call is reported at once.
        auto backend = std::make_shared<chat::SupabaseEncryptionBackend>(
            [](QString, std::function<QCoro::Task<QJsonValue>()> operation, int, qint64) { return runOnce(operation); },
            [c]() -> supabase::SupabaseClient& { return *c; });
        return std::make_shared<chat::EncryptionService>(backend, &keys_);
    }
    void switchEncryptionContext(const QString&) override {}
    QCoro::Task<std::optional<QString>> localAccountPublicKey(QString userId) override {
        // The local keeps the service alive in the coroutine frame while the call is suspended;
        // this class holds no other reference to it.
        auto s = service();
        co_return co_await s->accountPublicKeyBase64(userId);
    }
    QCoro::Task<chat::KeyValidationState> validateKeys(QString userId) override {
        auto s = service();
        co_return co_await s->validateKeysExistTriState(userId);
    }
    void blockSync(const QString& userId) override { blocked.insert(userId); }
    void unblockSync(const QString& userId) override { blocked.remove(userId); }
    QCoro::Task<> ensureProfile(login::User) override { co_return; }
    QCoro::Task<bool> createUserProfile(QString, QString, QString) override { co_return true; }
    QCoro::Task<> initializeDatabase(QString, QString, QString, QString) override { co_return; }
    QCoro::Task<bool> isParent() override { co_return false; }
    void startSchoolSync() override {}
    void stopSchoolSync() override {}
    QCoro::Task<> clearSchoolData() override { co_return; }
    std::shared_ptr<EncryptionSetupBackend> encryptionSetupBackend() override {
        return chatEncryptionSetupBackend(service());
    }
    chat::IdentityStateNotifier& identityNotifier() override { return notifier; }

    // Users whose sync the wrapper has blocked and not yet released. Nothing is really paused
    // here; the set lets the test see when the block starts and ends.
    QSet<QString> blocked;
    chat::IdentityStateNotifier notifier;

private:
    supabase::SupabaseClient& client_;
    platform::SecureStore& keys_;
};

class SignInRoad : public ::testing::Test {
protected:
    SignInRoad()
        : client(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                 {std::make_shared<supabase::QtHttpTransport>(), &sessionStore}),
          auth(std::make_shared<login::VelmAuthService>(client)),
          state(auth),
          services(std::make_shared<DeviceServices>(client, keys)) {
        // The scheduler and the bottom route are in place before the wrapper is built, so it finds
        // both from its first step.
        FrameScheduler::install(&frames);
        navigator.push("AuthWrapper");
        wrapper = std::make_unique<AuthWrapper>(
            AuthWrapper::Host{auth, state, navigator, dialogs, snackBars, frames, nullptr}, services);
    }
    ~SignInRoad() override {
        // The wrapper goes first, while the scheduler is still installed and the members it refers
        // to are still alive.
        wrapper.reset();
        FrameScheduler::install(nullptr);
    }

    // Delivers events and draws frames until the condition holds (at most 20 s).
    bool waitFor(const std::function<bool()>& done) {
        return test::waitUntil(
            [&] {
                // No window draws here, so each pass reports a frame itself. Work held back until
                // the next frame would otherwise not run, and the wait would end in a timeout.
                frames.frameDrawn();
                return done();
            },
            20000);
    }
    bool reach(const QString& page) { return waitFor([&] { return wrapper->pageName() == page; }); }
    // Gives null when the wrapper shows a screen of another class, so callers check the result
    // before using it.
    template <typename T>
    T* screen() const { return qobject_cast<T*>(wrapper->screen()); }

    // The order of these members matters. They are built from top to bottom, so the backend can
    // give its URL to the client, and both key stores exist before the client and the services
    // take hold of them. Destruction runs the other way.
    test::PreferencesScope prefs;
    test::BackendClient backend;
    platform::InMemorySecureStore sessionStore;
    platform::InMemorySecureStore keys;
    supabase::SupabaseClient client;
    login::VelmAuthProvider auth;
    AuthStateProviders state;
    std::shared_ptr<DeviceServices> services;
    FrameScheduler frames;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    std::unique_ptr<AuthWrapper> wrapper;
};

TEST_F(SignInRoad, RegisterSetUpEncryptionReachHomeThenSignOutAndInAgain) {
    // Id128 gives 32 hex digits without braces or dashes. Ten of them make a name that earlier
    // runs against the same backend will not have taken.
    const QString username = "road" + QUuid::createUuid().toString(QUuid::Id128).left(10);
    const QString password = "secret12";
    ASSERT_TRUE(reach("signIn"));

    // Registration: the form, the captcha, the account.
    auto* form = screen<CustomLoginScreen>();
    ASSERT_NE(form, nullptr);
    // The form opens for signing in; registering has to be switched on before the confirmation
    // counts.
    form->switchMode();
    form->setUsername(username);
    form->setPassword(password);
    form->setConfirmation(password);
    form->submit();
    ASSERT_TRUE(waitFor([&] { return form->captcha() != nullptr; })) << form->errorText().toStdString();
    // The code is typed in lower case, so a code with capitals must be matched without regard to
    // case for the road to go on.
    form->captcha()->setInput(form->captcha()->code().toLower());
    form->captcha()->verifyCaptcha();

    // A new account holds no key: the set-up comes first and blocks sync meanwhile.
    ASSERT_TRUE(reach("encryptionSetup"));
    const QString userId = auth.user()->id;
    EXPECT_TRUE(services->blocked.contains(userId));
    auto* setup = screen<EncryptionSetupScreen>();
    ASSERT_NE(setup, nullptr);
    // The same action does two jobs by state: here it starts the set-up, and once the state is
    // "success" it continues to the next page.
    setup->primaryAction();
    ASSERT_TRUE(waitFor([&] { return setup->stateName() == "success"; })) << setup->errorText().toStdString();
    setup->primaryAction();  // Continue

    // The profile step once after the registration, then home.
    ASSERT_TRUE(reach("profileSetup"));
    EXPECT_FALSE(services->blocked.contains(userId));
    auto* profile = qobject_cast<PlaceholderScreen*>(wrapper->screen());
    ASSERT_NE(profile, nullptr);
    profile->complete();
    ASSERT_TRUE(reach("home"));
    // The flag may be written after home appears, so it is waited for instead of read once. A
    // missing value counts as not yet set.
    ASSERT_TRUE(waitFor([&] {
        return platform::Preferences::instance().getBool("encryption_setup_complete_" + userId).value_or(false);
    }));

    // Sign out, then in again on the same device: straight home.
    auto signOut = auth.signOut();
    ASSERT_TRUE(reach("signIn"));
    // The form is fetched again, since the earlier pointer belongs to the screen used for the
    // registration.
    form = screen<CustomLoginScreen>();
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->registering());
    form->setUsername(username);
    form->setPassword(password);
    form->submit();
    // Nothing here answers a set-up or profile page, so if the routing stopped at either one, this
    // wait would time out.
    ASSERT_TRUE(reach("home")) << wrapper->pageName().toStdString();
    EXPECT_EQ(auth.user()->id, userId);
}

}  // namespace
