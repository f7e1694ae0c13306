#pragma once

#include "velm_login/models/user.h"

#include <QObject>

#include <memory>
#include <optional>

namespace velm::supabase {
class SupabaseClient;
}
namespace velm::login {
class VelmAuthProvider;
}

namespace velm::app {

// The one sign-in state of the process, built once by the entry point after the backend
// client. Reading it earlier is a programming error.
login::VelmAuthProvider& initializeSharedAuthProvider(supabase::SupabaseClient& client);
login::VelmAuthProvider& sharedAuthProvider();
// Tests: installs a provider of their own (nullptr forgets it).
void setSharedAuthProviderForTesting(std::shared_ptr<login::VelmAuthProvider> provider);

inline constexpr const char* kAuthProviderNotInitialized =
    "Auth provider not initialized. Call initializeSharedAuthProvider() in main()";

// The derived sign-in values the shell and the screens watch (isAuthenticated, the current
// user, the error, loading), recomputed together on every change of the shared state.
// Each value has its own change signal, so a watcher of one value is told only when that
// value changed.
class AuthStateProviders : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool authLoading READ authLoading NOTIFY authLoadingChanged)
    Q_PROPERTY(QString authError READ authErrorText NOTIFY authErrorChanged)

public:
    // Watches the shared state (which must exist).
    explicit AuthStateProviders(QObject* parent = nullptr);
    explicit AuthStateProviders(login::VelmAuthProvider& source, QObject* parent = nullptr);

    bool isAuthenticated() const { return isAuthenticated_; }
    const std::optional<login::User>& currentUser() const { return currentUser_; }
    const std::optional<QString>& authError() const { return authError_; }
    QString authErrorText() const { return authError_.value_or(QString()); }
    bool authLoading() const { return authLoading_; }

Q_SIGNALS:
    void isAuthenticatedChanged();
    void currentUserChanged();
    void authErrorChanged();
    void authLoadingChanged();

private:
    void recompute();
    login::VelmAuthProvider& source_;
    bool isAuthenticated_ = false;
    std::optional<login::User> currentUser_;
    std::optional<QString> authError_;
    bool authLoading_ = false;
};

}  // namespace velm::app
