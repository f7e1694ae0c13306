#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class AuthClient;
struct AuthState;
}  // namespace velm::supabase

namespace velm::chat {

// Keeps the secure token set in step with one backend client's session: written at sign-in
// and at a renewal the client made by itself, cleared at sign-out. A renewal by the token
// refresh is left to it, since it writes under the cross-process lock.
class SessionTokenSync : public QObject {
    Q_OBJECT

public:
    explicit SessionTokenSync(supabase::AuthClient* client, QObject* parent = nullptr);

    // Resolves when every write or clear started so far has finished.
    QCoro::Task<> settled();

    // Marks a renewal the token refresh makes itself on this thread, for as long as it lives.
    class OwnRefresh {
    public:
        OwnRefresh();
        ~OwnRefresh();
        OwnRefresh(const OwnRefresh&) = delete;
        OwnRefresh& operator=(const OwnRefresh&) = delete;
    };

    struct Shared;

private:
    void onAuthState(const supabase::AuthState& state);

    QPointer<supabase::AuthClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velm::chat
