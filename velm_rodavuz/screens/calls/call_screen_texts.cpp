/*
 * Turns call states, end reasons and placement errors into the text shown to the user. The
 * functions keep no state of their own; callStatusLine takes the running seconds from its caller,
 * in the form elapsedSeconds gives them. The checks run in order and the first match wins, so
 * moving one changes the wording.
 */
#include "velm_rodavuz/screens/calls/call_screen_texts.h"

#include "core/clock.h"
#include "velm_chat/services/friendship/block_service.h"

namespace velm::app::call_screen_texts {

using chat::CallDirection;
using chat::CallEndReason;
using chat::CallState;

namespace {
QString twoDigits(qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }
}  // namespace

QString formatCallDuration(qint64 seconds) {
    if (seconds < 0) seconds = 0;
    // 3725 seconds split into 1, 2 and 5 and give 01:02:05; 65 seconds give 01:05, because the
    // hours are left out while they are zero.
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds % 3600) / 60;
    const qint64 s = seconds % 60;
    if (h == 0) return twoDigits(m) + u':' + twoDigits(s);
    return twoDigits(h) + u':' + twoDigits(m) + u':' + twoDigits(s);
}

QString callStatusLine(const chat::Call& call, qint64 elapsedSeconds) {
    // Tested before the state, so a call that had connected shows this in place of its running
    // time.
    if (call.isReconnecting && call.connectedAt) return QStringLiteral("Reconnecting\u2026");
    if (call.state == CallState::connected) return formatCallDuration(elapsedSeconds);
    if (call.state == CallState::connecting) return QStringLiteral("Connecting\u2026");
    if (call.direction == CallDirection::outgoing && call.state == CallState::ringing)
        return call.peerRinging ? QStringLiteral("Ringing\u2026") : QStringLiteral("Calling\u2026");
    if (call.direction == CallDirection::incoming) return QStringLiteral("Incoming call");
    return QStringLiteral("Connecting\u2026");
}

std::optional<QString> endOfCallSentence(const chat::Call& call) {
    if (!call.endReason) return std::nullopt;
    const CallEndReason reason = *call.endReason;
    // After a connection only two sentences remain, so a timeout, for instance, does not read as
    // "No answer" once the two have talked.
    if (call.connectedAt)
        return reason == CallEndReason::iceFailed ? QStringLiteral("Connection lost") : QStringLiteral("Call ended");
    switch (reason) {
    case CallEndReason::declined: return QStringLiteral("Call declined");
    case CallEndReason::busy: return QStringLiteral("User is busy");
    case CallEndReason::timeout:
    case CallEndReason::missed: return QStringLiteral("No answer");
    case CallEndReason::iceFailed: return QStringLiteral("Connection failed");
    case CallEndReason::permissionDenied: return QStringLiteral("Microphone permission required");
    case CallEndReason::callerHangup:
    case CallEndReason::cancelled: return QStringLiteral("Call cancelled");
    default: return QStringLiteral("Call ended");
    }
}

QString friendlyCallError(const chat::CallException& error, const std::optional<QString>& peerId,
                          const QString& peerName) {
    switch (error.reason()) {
    case CallEndReason::busy: return QStringLiteral("You're already on a call.");
    case CallEndReason::permissionDenied: return QStringLiteral("Microphone permission is required to make calls.");
    case CallEndReason::blocked:
        // Only a block found in the cache is named as the user's own; otherwise, or without a peer
        // id, the sentence does not say why.
        if (peerId && chat::BlockService::isCallsBlockedCached(*peerId))
            return QStringLiteral("You blocked ") + peerName + QStringLiteral(". Unblock to call.");
        return QStringLiteral("Can't call ") + peerName + QStringLiteral(" right now.");
    default: return error.message();
    }
}

qint64 elapsedSeconds(const chat::Call& call) {
    if (!call.connectedAt) return 0;
    // An ended call keeps a fixed length, a live one runs with the clock. A span of 12900 ms gives
    // 12, and a clock behind connectedAt gives 0, not a negative time.
    const qint64 end = call.endedAt ? call.endedAt->toMSecsSinceEpoch() : core::clock().nowMs();
    return std::max<qint64>(0, (end - call.connectedAt->toMSecsSinceEpoch()) / 1000);
}

}  // namespace velm::app::call_screen_texts
