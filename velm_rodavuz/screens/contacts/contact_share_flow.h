#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ForwardSheet;
class SnackBarHost;

namespace contact_share_flow {

// "velm user: " + name + " (@" + username + ")": the trimmed name, else the trimmed username.
QString encodeVelmUserShare(const std::optional<QString>& displayName, const std::optional<QString>& username);

// Sends a text to a conversation; true when it was sent.
using SendText = std::function<QCoro::Task<bool>(QString content, QString conversationId)>;

// send, for as long as the signed-in account is the one signed in now: once another one
// is, each send answers false without sending.
SendText sendingAs(SendText send, std::function<std::optional<QString>()> signedInUserId);

// Shares a user of the program as a text through the forward sheet (no view-once choice):
// in each picked conversation the caption first, when one was typed, then the share text.
// Answers true when the share reached at least one conversation; when every send failed
// the user is told so and the answer is false.
QCoro::Task<bool> shareContactViaForwardSheet(ForwardSheet* sheet, SnackBarHost* snacks, SendText send,
                                              std::optional<QString> displayName, std::optional<QString> username);

}  // namespace contact_share_flow
}  // namespace velm::app
