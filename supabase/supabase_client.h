#pragma once

#include "supabase/auth_client.h"
#include "supabase/functions_client.h"
#include "supabase/postgrest_client.h"
#include "supabase/realtime_client.h"
#include "supabase/storage_client.h"

#include <QObject>
#include <QUrl>

#include <memory>

namespace velm::platform {
class SecureStore;
}

namespace velm::supabase {

struct SupabaseClientOptions {
    // The HTTP transport of every call; a QtHttpTransport when none is given.
    std::shared_ptr<HttpTransport> transport;
    // Where the session is kept; the installed secure store when none is given.
    platform::SecureStore* secureStore = nullptr;
};

// The client of the backend's facilities: auth, REST tables and remote procedures,
// realtime, storage and functions, over one URL and anonymous key. Every call carries the
// anonymous key as "apikey" and, as bearer token, the session's access token (the
// anonymous key when signed out). Realtime follows the session's token.
class SupabaseClient : public QObject {
    Q_OBJECT

public:
    SupabaseClient(QUrl url, QString anonKey, SupabaseClientOptions options = {});
    ~SupabaseClient() override;

    const QUrl& url() const { return url_; }
    const QString& anonKey() const { return anonKey_; }
    std::shared_ptr<HttpTransport> transport() const { return transport_; }

    AuthClient& auth() { return *auth_; }
    const AuthClient& auth() const { return *auth_; }
    RealtimeClient& realtime() { return *realtime_; }

    // Tables and remote procedures with the credentials of this moment.
    PostgrestClient rest() const;
    PostgrestClient schema(const QString& name) const { return rest().schema(name); }
    PostgrestQuery from(const QString& table) const { return rest().from(table); }
    QCoro::Task<QJsonValue> rpc(const QString& name, const QJsonObject& args = {}, RpcOptions options = {}) const {
        return rest().rpc(name, args, options);
    }
    StorageClient storage() const;
    FunctionsClient functions() const;

    // apikey and Authorization as every call sends them now.
    HttpHeaders headers() const;

    // This thread's client. initialize() makes it and restores the stored session once; a
    // later call leaves the existing client unchanged. instance() throws std::logic_error
    // before that.
    static QCoro::Task<SupabaseClient*> initialize(QUrl url, QString anonKey, SupabaseClientOptions options = {});
    static SupabaseClient& instance();
    static bool isInitialized();
    // Drops this thread's client (tests, shut-down).
    static void dispose();

private:
    void onAuthState(const AuthState& state);

    QUrl url_;
    QString anonKey_;
    std::shared_ptr<HttpTransport> transport_;
    std::unique_ptr<AuthClient> auth_;
    std::unique_ptr<RealtimeClient> realtime_;
};

}  // namespace velm::supabase
