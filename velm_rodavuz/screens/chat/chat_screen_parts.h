#pragma once

// What the parts of the conversation screen share in their own units.

#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include <QPointer>
#include <QString>
#include <QStringList>

namespace velm::chat {
struct User;
}

namespace velm::app::chat_screen {

inline constexpr qint64 kSnackMs = 3000;

// The snack bar of a send that did not go out.
QString sendFailureText(const QString& error);
// Shows it for 3 s: a sign-in still loading in orange, any other failure in red.
void showSendFailure(SnackBarHost& snacks, const QString& error);
// A direct screen with neither a conversation nor a contact to make one with.
inline const QString kNoRecipient = QStringLiteral("Cannot send: this chat has no contact to send to");

// The label of a member without a known name.
inline QString memberLabel() { return QStringLiteral("Member"); }

// The screen is still the one the awaiting task started under.
inline bool alive(const QPointer<ChatScreenState>& self, const ScreenScope::Guard& guard) {
    return self && guard.alive();
}

// The ids of a JSON array, each once, blanks left out.
QStringList idList(const QString& json);

// The user's label as the screen shows it, or an empty text.
QString labelOf(const chat::User& user);

// Completes after the next frame has been drawn.
QCoro::Task<> nextFrame(FrameScheduler& frames);

}  // namespace velm::app::chat_screen
