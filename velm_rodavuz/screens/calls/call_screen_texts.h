#pragma once

#include "velm_chat/models/call.h"

#include <QString>

#include <optional>

// The sentences of the call screens: the status line, the call time, how a call ended and
// why one was not placed.
namespace velm::app::call_screen_texts {

// 00:05, 59:59, 01:00:00.
QString formatCallDuration(qint64 seconds);

// "Reconnecting…", the running time, "Connecting…", "Ringing…", "Calling…", "Incoming call".
QString callStatusLine(const chat::Call& call, qint64 elapsedSeconds);

// The snack bar when a call screen closes on an ended call; none without an end reason.
std::optional<QString> endOfCallSentence(const chat::Call& call);

// The sentence for a call that was not placed; peerName "this contact" when unknown.
QString friendlyCallError(const chat::CallException& error, const std::optional<QString>& peerId,
                          const QString& peerName);

// The whole seconds of a call from its connection to its end (or now).
qint64 elapsedSeconds(const chat::Call& call);

}  // namespace velm::app::call_screen_texts
