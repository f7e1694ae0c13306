#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class AuthClient;
struct AuthState;
}  // namespace velm::supabase

namespace velm::chat {

// Keeps the secure token set in step with one backend client's session, from this one
// place: written at sign-in and at a renewal the client made by itself, cleared at
// sign-out, and filled from a session the client restored at start-up when the set is
// missing, belongs to another account or is older than that session (under the file
// lock, so that a refresh elsewhere is not overwritten). A renewal by the token refresh is
// left to it, since it writes under the cross-process lock.
class SessionTokenSync : public QObject {
    Q_OBJECT

public:
    // A session the client already holds (restored before the sync was made) is
    // reconciled with the set at once.
    explicit SessionTokenSync(supabase::AuthClient* client, QObject* parent = nullptr);

    // Resolves when every write or clear started so far has finished.
    QCoro::Task<> settled();

    // Marks the token refresh's own renewal through one client on this thread, for as long
    // as it lives. A session event of that client in the meantime is held back, not
    // dropped: claim() names the session the refresh got, and only the event carrying that
    // session is the refresh's own (it stores it itself, under its lock). Any other event
    // is written when the marker ends, unless the claimed renewal came after it and so
    // superseded it in the client.
    class OwnRefresh {
    public:
        explicit OwnRefresh(const supabase::AuthClient* client);
        ~OwnRefresh();
        OwnRefresh(const OwnRefresh&) = delete;
        OwnRefresh& operator=(const OwnRefresh&) = delete;
        void claim(const QString& accessToken, const QString& refreshToken);

    private:
        const supabase::AuthClient* client_;
    };

    struct Shared;

private:
    void onAuthState(const supabase::AuthState& state);

    QPointer<supabase::AuthClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velm::chat
