#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::chat::background_auth {

// Whether this thread's backend client holds a session whose access token has at least 5
// minutes left; false when the client was never set up here.
bool hasLiveSupabaseSession();

// Brings this thread's backend client to a usable signed-in session from the tokens the
// foreground keeps in the secure store, refreshing them under the cross-process lock when
// they are about to expire; a client without a session adopts the stored set. True only
// when the client then holds a usable session. Never signs the account out. A client already set up on this
// thread (the foreground's, on the desktop) is kept as it is: setting it up again would
// drop the foreground's session and channels.
QCoro::Task<bool> initSupabaseForBackground(QString url, QString anonKey);

// Puts fresh tokens into the client's session; nothing when it holds none. Never fails.
QCoro::Task<> syncBgSdkSession(QString accessToken, QString refreshToken);

// One background sign-in at a time on this thread: callers that arrive while one runs
// share its answer; later callers start another.
QCoro::Task<bool> ensureBackgroundAuth(QString url, QString anonKey);

// Test seam: what ensureBackgroundAuth runs instead of initSupabaseForBackground (none
// restores it).
using SignIn = std::function<QCoro::Task<bool>(QString url, QString anonKey)>;
void setSignInForTests(SignIn signIn);

}  // namespace velm::chat::background_auth
