#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;

// The chat database of a background context (the push context "bg").
namespace background_session {

// Binds the signed-in account's chat database to this context: none (with its warning)
// when nobody is signed in, or when ChatSession refuses because another account's host
// session is live here.
QCoro::Task<std::shared_ptr<ChatSession>> installSessionForIsolate(QString label);

// The session of the account this context's backend client is signed in as: the installed
// one when it is that account's, else that account's own database in its place. A push
// for an account other than the one last signed in here thus writes only its own
// database. None when the client holds no user or the install is refused.
QCoro::Task<std::shared_ptr<ChatSession>> sessionOfSignedInClient(QString label);

}  // namespace background_session

}  // namespace velm::chat
