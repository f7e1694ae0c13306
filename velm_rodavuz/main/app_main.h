#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class PushSource;
}

namespace velm::app {

// The push service's source of this program: its background handler is the push context's,
// its foreground handler the root state's. The desktop's delivers nothing.
chat::PushSource& programPushSource();

// The application's entry point: the fixed start-up order up to the root view. Answers
// the error of the step that failed (logged as "ZONE ERROR: "; the steps after it did not
// run), or an empty text.
QCoro::Task<QString> startApplication(QString envFilePath);

// The stored account's chat list read ahead on a worker thread (chat::readChatListAhead);
// nothing when no account is stored. Started before the window, whose graphics set-up then
// runs beside the read.
QCoro::Task<> readStoredAccountsChatListAhead();

}  // namespace velm::app
