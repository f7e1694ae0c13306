/*
 * Stands between the call code and the platform's native call screen, in both directions. Outward,
 * it turns calls into parameter maps and passes state changes on, logging a failing screen instead
 * of throwing. Inward, start subscribes to the screen's raw events, and handleRawEvent translates
 * those that matter into CallKitEvent and emits them. showIncoming and startOutgoing call start
 * themselves, so the subscription exists before the user can react to the call they show.
 */
#include "velm_chat/services/call/callkit_service.h"

#include "core/async.h"
#include "platform/native_call_screen.h"
#include "velm_chat/services/call/callkit_avatar.h"
#include "velm_chat/utils/logger.h"

#include <QStringList>
#include <QVariantList>

namespace velm::chat {

using platform::NativeCallScreenEvent;

CallKitTheme resolveCallKitTheme() { return CallKitTheme{}; }

// Makes an event body fit for the log: only the id and booleans appear in full, other values just
// as a length. A body with id "c1", isActivate true and nameCaller "Ann" becomes "{id: c1,
// isActivate: true, nameCaller: <3 chars>}".
QString redactedNativeBody(const QVariant& body) {
    if (!body.isValid() || body.isNull()) return QStringLiteral("null");
    // A body that is not a map is reduced to its type name, such as "<QString>", since it has no
    // keys to tell what its content is.
    if (body.typeId() != QMetaType::QVariantMap) return QStringLiteral("<") + QString::fromLatin1(body.typeName()) + QLatin1Char('>');
    QStringList parts;
    const QVariantMap map = body.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key() == QLatin1String("id")) {
            parts << QStringLiteral("id: ") + it.value().toString();
        } else if (it.value().typeId() == QMetaType::Bool) {
            parts << it.key() + QStringLiteral(": ") + (it.value().toBool() ? "true" : "false");
        } else {
            // A value that has no text form, such as a nested map, shows as 0 chars.
            parts << it.key() + QStringLiteral(": <") + QString::number(it.value().toString().size()) +
                         QStringLiteral(" chars>");
        }
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

CallKitService::CallKitService(platform::NativeCallScreen* screen, QObject* parent) : QObject(parent), screen_(screen) {}

CallKitService::~CallKitService() { QObject::disconnect(subscription_); }

// A screen passed to the constructor wins; with null, the process-wide one is used. It is looked
// up at every use, not stored.
platform::NativeCallScreen& CallKitService::screen() const {
    return screen_ ? *screen_ : platform::NativeCallScreen::instance();
}

void CallKitService::start() {
    // A second connection would deliver every native event twice, so repeated calls return here.
    if (started_) return;
    started_ = true;
    subscription_ = QObject::connect(&screen(), &platform::NativeCallScreen::rawEvent, this,
                                     [this](NativeCallScreenEvent e, const QVariant& body) { handleRawEvent(e, body); });
}

namespace {

// Names for the log only. Some differ from the enumerator, such as "accept" for accepted and
// "start" for started, so search the log for these spellings.
QString eventName(NativeCallScreenEvent event) {
    switch (event) {
        case NativeCallScreenEvent::voipTokenUpdated: return QStringLiteral("voipTokenUpdated");
        case NativeCallScreenEvent::incoming: return QStringLiteral("incoming");
        case NativeCallScreenEvent::accepted: return QStringLiteral("accept");
        case NativeCallScreenEvent::declined: return QStringLiteral("decline");
        case NativeCallScreenEvent::ended: return QStringLiteral("ended");
        case NativeCallScreenEvent::timeout: return QStringLiteral("timeout");
        case NativeCallScreenEvent::callbackTapped: return QStringLiteral("callback");
        case NativeCallScreenEvent::toggleMute: return QStringLiteral("toggleMute");
        case NativeCallScreenEvent::audioSessionToggled: return QStringLiteral("audioSessionToggled");
        case NativeCallScreenEvent::started: return QStringLiteral("start");
        case NativeCallScreenEvent::connected: return QStringLiteral("connected");
        case NativeCallScreenEvent::other: break;
    }
    return QStringLiteral("other");
}

}  // namespace

// Logs the event, redacted, before any filtering, so that dropped events leave a trace too. The
// call id is taken out of the body for the listeners, and the whole map travels along for any
// further detail.
void CallKitService::handleRawEvent(NativeCallScreenEvent raw, const QVariant& body) {
    Logger::info(QStringLiteral("CALLKIT: raw event ") + eventName(raw) + QStringLiteral(" body=") + redactedNativeBody(body));
    // Any other body becomes an empty map, so the lookups below find nothing instead of having to
    // check the type again.
    const QVariantMap map = body.typeId() == QMetaType::QVariantMap ? body.toMap() : QVariantMap{};
    std::optional<QString> callId;
    // A null id counts as a missing one; listeners then get no id rather than an empty text.
    if (map.contains(QStringLiteral("id")) && !map.value(QStringLiteral("id")).isNull()) {
        callId = map.value(QStringLiteral("id")).toString();
    }
    // Stays empty for events that listeners are not told about, and the check after the switch
    // drops those.
    std::optional<CallKitEventType> type;
    switch (raw) {
        case NativeCallScreenEvent::voipTokenUpdated: {
            const QVariant token = map.value(QStringLiteral("deviceTokenVoIP"));
            // Only a non-empty string is passed on as a token; anything else ends here without an
            // event.
            if (token.typeId() != QMetaType::QString || token.toString().isEmpty()) return;
            // A token belongs to the device and not to a call, so it goes out without a call id
            // and under the shorter key "token".
            Q_EMIT events(CallKitEvent{CallKitEventType::voipTokenUpdated, std::nullopt,
                                      QVariantMap{{QStringLiteral("token"), token.toString()}}});
            return;
        }
        case NativeCallScreenEvent::incoming: type = CallKitEventType::incoming; break;
        case NativeCallScreenEvent::accepted: type = CallKitEventType::accepted; break;
        case NativeCallScreenEvent::declined: type = CallKitEventType::declined; break;
        case NativeCallScreenEvent::ended: type = CallKitEventType::ended; break;
        case NativeCallScreenEvent::timeout: type = CallKitEventType::timeout; break;
        case NativeCallScreenEvent::callbackTapped: type = CallKitEventType::callbackTapped; break;
        case NativeCallScreenEvent::toggleMute: type = CallKitEventType::toggleMute; break;
        case NativeCallScreenEvent::audioSessionToggled:
            // Only the activation is passed on. A deactivation leaves the type empty and is
            // dropped after the switch.
            if (map.value(QStringLiteral("isActivate")).toBool()) type = CallKitEventType::audioSessionActivated;
            break;
        // These are logged above but not forwarded.
        case NativeCallScreenEvent::started:
        case NativeCallScreenEvent::connected:
        case NativeCallScreenEvent::other: break;
    }
    if (!type) return;
    Q_EMIT events(CallKitEvent{*type, callId, map});
}

// Builds what the native screen needs to ring: texts, ring duration, colours and one section for
// each mobile platform. An empty QVariant marks a value that is not set. The iOS section describes
// a single voice call without video, holding or grouping; its audio buffer of 0.005 s at 48000 Hz
// comes to 240 samples.
QVariantMap CallKitService::incomingParams(const QString& callId, const QString& callerName,
                                           const std::optional<QString>& avatar, bool foreground) {
    const CallKitTheme theme = resolveCallKitTheme();
    QVariantMap params{
        {QStringLiteral("id"), callId},
        {QStringLiteral("nameCaller"), callerName},
        {QStringLiteral("handle"), callerName},
        {QStringLiteral("appName"), QStringLiteral("Velm")},
        {QStringLiteral("avatar"), avatar ? QVariant(*avatar) : QVariant()},
        {QStringLiteral("type"), 0},  // audio
        {QStringLiteral("duration"), kRingDurationMs},
        {QStringLiteral("textAccept"), QStringLiteral("Accept")},
        {QStringLiteral("textDecline"), QStringLiteral("Decline")},
        {QStringLiteral("missedCallNotification"), QVariant()},
        {QStringLiteral("callingNotification"), QVariant()},
        {QStringLiteral("extra"), QVariant()},
        {QStringLiteral("headers"), QVariant()},
        {QStringLiteral("android"),
         QVariantMap{{QStringLiteral("isCustomNotification"), true},
                     {QStringLiteral("isShowLogo"), false},
                     {QStringLiteral("isShowCallID"), false},
                     {QStringLiteral("ringtonePath"), QStringLiteral("system_ringtone_default")},
                     {QStringLiteral("backgroundColor"), theme.backgroundColor},
                     {QStringLiteral("actionColor"), theme.actionColor},
                     {QStringLiteral("textColor"), theme.textColor},
                     {QStringLiteral("backgroundUrl"), QString()},
                     {QStringLiteral("incomingCallNotificationChannelName"), QStringLiteral("Incoming Call")},
                     {QStringLiteral("missedCallNotificationChannelName"), QStringLiteral("Missed Call")}}},
        {QStringLiteral("ios"),
         QVariantMap{{QStringLiteral("iconName"), QStringLiteral("CallKitLogo")},
                     {QStringLiteral("handleType"), QStringLiteral("generic")},
                     {QStringLiteral("supportsVideo"), false},
                     {QStringLiteral("maximumCallGroups"), 1},
                     {QStringLiteral("maximumCallsPerCallGroup"), 1},
                     {QStringLiteral("audioSessionMode"), QStringLiteral("voiceChat")},
                     {QStringLiteral("audioSessionActive"), true},
                     {QStringLiteral("audioSessionPreferredSampleRate"), 48000.0},
                     {QStringLiteral("audioSessionPreferredIOBufferDuration"), 0.005},
                     {QStringLiteral("supportsDTMF"), false},
                     {QStringLiteral("supportsHolding"), false},
                     {QStringLiteral("supportsGrouping"), false},
                     {QStringLiteral("supportsUngrouping"), false},
                     {QStringLiteral("ringtonePath"), QStringLiteral("system_ringtone_default")}}},
    };
    // The key is left out entirely for a background call, rather than set to 0.
    if (foreground) params.insert(QStringLiteral("normalHandle"), 1);
    return params;
}

// An outgoing call does not ring here, so ring duration, button texts and the Android section are
// absent. The id has to be the one later given to setAnswered, setConnected and endCall, because
// those name the call by nothing else.
QVariantMap CallKitService::outgoingParams(const QString& callId, const QString& calleeName) {
    return QVariantMap{
        {QStringLiteral("id"), callId},
        {QStringLiteral("nameCaller"), calleeName},
        {QStringLiteral("handle"), calleeName},
        {QStringLiteral("appName"), QStringLiteral("Velm")},
        {QStringLiteral("type"), 0},
        {QStringLiteral("normalHandle"), 1},
        {QStringLiteral("ios"), QVariantMap{{QStringLiteral("handleType"), QStringLiteral("generic")},
                                            {QStringLiteral("supportsVideo"), false},
                                            {QStringLiteral("audioSessionMode"), QStringLiteral("voiceChat")},
                                            {QStringLiteral("audioSessionActive"), true}}},
    };
}

// Subscribes first, so an answer or a decline on the new screen is heard. A caller without a
// picture, or with an empty address, gets a letter avatar seeded with their id, which keeps its
// colours the same from call to call.
void CallKitService::showIncoming(std::optional<QString> avatarUrl, QString callId, QString callerId, QString callerName) {
    start();
    std::optional<QString> avatar;
    if (avatarUrl && !avatarUrl->isEmpty()) {
        avatar = avatarUrl;
    } else {
        // This returns nothing on failure and does not throw, so the call is still shown, just
        // without a picture.
        avatar = callkit_avatar::generateLetterAvatar(callerName, callerId);
    }
    QVariantMap params = incomingParams(callId, callerName, avatar, true);
    // A desktop's ring looks the caller's picture up by their id.
    params.insert(QStringLiteral("callerId"), callerId);
    try {
        screen().showIncoming(params);
        Logger::info(QStringLiteral("CALLKIT: showIncoming(") + callId + QLatin1Char(')'));
    } catch (...) {
        // Logged as a warning, unlike the failures of the state updates below, because the user
        // may get no native call screen at all.
        Logger::warning(QStringLiteral("CALLKIT: showIncoming failed: ") + core::currentExceptionText());
    }
}

// Shows a note about a call that is over. It neither subscribes to events nor draws a letter
// avatar: without an address the avatar stays unset.
void CallKitService::showMissed(std::optional<QString> avatarUrl, QString callId, QString callerId, QString callerName) {
    const QVariantMap params{{QStringLiteral("id"), callId},
                             {QStringLiteral("nameCaller"), callerName},
                             {QStringLiteral("handle"), callerName},
                             {QStringLiteral("avatar"), avatarUrl ? QVariant(*avatarUrl) : QVariant()},
                             {QStringLiteral("callerId"), callerId}};
    try {
        screen().showMissed(params);
        Logger::info(QStringLiteral("CALLKIT: showMissed(") + callId + QLatin1Char(')'));
    } catch (...) {
        Logger::debug(QStringLiteral("CALLKIT: showMissed failed: ") + core::currentExceptionText());
    }
}

void CallKitService::startOutgoing(QString callId, QString calleeName) {
    // Needed before the screen takes the call, so that an end or a mute from there reaches the
    // listeners.
    start();
    try {
        screen().startOutgoing(outgoingParams(callId, calleeName));
        Logger::info(QStringLiteral("CALLKIT: startOutgoing(") + callId + QLatin1Char(')'));
    } catch (...) {
        Logger::warning(QStringLiteral("CALLKIT: startOutgoing failed: ") + core::currentExceptionText());
    }
}

// This and the two methods below only pass a call's progress on. A failure stays at debug level
// and does not reach the call code, which carries on with the call regardless of the native
// screen.
void CallKitService::setAnswered(QString callId) {
    try {
        screen().setAnswered(callId);
    } catch (...) {
        Logger::debug(QStringLiteral("CALLKIT: setAnswered failed: ") + core::currentExceptionText());
    }
}

void CallKitService::setConnected(QString callId) {
    try {
        screen().setConnected(callId);
    } catch (...) {
        Logger::debug(QStringLiteral("CALLKIT: setConnected failed: ") + core::currentExceptionText());
    }
}

void CallKitService::endCall(QString callId) {
    try {
        screen().endCall(callId);
    } catch (...) {
        Logger::debug(QStringLiteral("CALLKIT: endCall failed: ") + core::currentExceptionText());
    }
}

// Searches the screen's list of active calls and returns the first entry with this id. An unknown
// id, a reply that is not a list and an exception all give the same empty result, so none does not
// prove that the call is over.
std::optional<QVariantMap> CallKitService::activeCallById(const QString& callId) {
    try {
        const QVariant calls = screen().activeCalls();
        if (calls.typeId() != QMetaType::QVariantList) return std::nullopt;
        for (const QVariant& entry : calls.toList()) {
            // Entries of another type are skipped, so one odd entry does not hide the calls after
            // it.
            if (entry.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("id")).toString() == callId) return map;
        }
    } catch (...) {
        Logger::debug(QStringLiteral("CALLKIT: activeCallById failed: ") + core::currentExceptionText());
    }
    return std::nullopt;
}

}  // namespace velm::chat
