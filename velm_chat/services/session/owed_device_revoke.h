#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// A sign-out whose device revoke the server did not hear leaves the device's key active on
// the account, so senders go on encrypting to a key nobody holds. The signed-out session's
// refresh token is kept in the secure store under the account's id, for one use only: the
// next start signs that session in on the side (the client's own session untouched),
// revokes the device and ends the session on the server.
namespace velm::chat::owed_device_revoke {

// "owed_revoke_refresh_token_" + user id.
QString tokenEntry(const QString& userId);

// Keeps the refresh token for the revoke; a failure is logged and nothing kept.
QCoro::Task<> keep(QString userId, QString refreshToken);

enum class Outcome {
    revoked,     // the server dropped the device (or no longer knew it); the token is gone
    stillOwed,   // the server could not be reached: the token (renewed) waits for the next start
    nothingKept  // no usable token: the revoke waits for the account's next sign-in here
};

// Revokes the device of userId with the kept session; never throws.
QCoro::Task<Outcome> settle(QString userId, QString deviceId);

// Removes the sessions kept for accounts outside owing (their revoke was made since, by
// their own sign-in here); never throws.
QCoro::Task<> discardAllBut(QStringList owing);

}  // namespace velm::chat::owed_device_revoke
