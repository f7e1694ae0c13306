#pragma once

#include "velm_chat/services/background/call_push_handoff.h"

#include "core/date_time.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velm::platform {
class NativeCallScreen;
}

namespace velm::chat {

class CallSignalTransport;

// What the background call steps reach: the context's backend client and chat session.
// Each throws when its request fails.
struct CallPushBackend {
    std::function<std::optional<QString>()> currentUserId;
    // Starts the context's backend client from the stored address and key.
    std::function<QCoro::Task<>(QString url, QString anonKey)> startClient;
    // Whether the callee blocks the caller for calls (an active block with blocks_calls).
    std::function<QCoro::Task<bool>(QString calleeId, QString callerId)> blocksCalls;
    // The calls row's status; none when there is no row.
    std::function<QCoro::Task<std::optional<QString>>(QString callId)> callStatus;
    std::function<QCoro::Task<>(QString callId, QJsonObject columns)> updateCall;
    std::function<std::unique_ptr<CallSignalTransport>()> transport;
    // The local chat of the conversation, made when missing.
    std::function<QCoro::Task<>(QString conversationId, QString userId, QString senderId)> ensureChat;
    // The local call record; its creation time, or none when the record exists already.
    std::function<std::optional<core::DateTime>(QString callId, QString conversationId, QString content, QString senderId)>
        insertCallRecord;
    std::function<void(QString conversationId, QString text, QString messageId, core::DateTime time)> setPreview;
};

// The backend client and chat session of the push context.
CallPushBackend backgroundCallPushBackend();

// The calls' background push steps: a "call.invite" rings on the native call screen, is
// stashed for the engine and checked against blocks and the server row, then followed by a
// short signalling loop; a "call.missed" writes the local missed-call record once.
class CallPushSteps final : public CallPushHandoff {
public:
    static constexpr qint64 kLoopLimitMs = 35000;
    static constexpr qint64 kGhostPollMs = 2000;
    static constexpr int kGhostPolls = 15;

    explicit CallPushSteps(CallPushBackend backend, platform::NativeCallScreen* screen = nullptr);

    QCoro::Task<> processIncomingCallInvite(PushMessage message) override;
    QCoro::Task<> writeMissedCallSystemMessage(PushMessage message) override;
    QCoro::Task<> runBackgroundCallSignaling(QString callId, QString calleeId, QString callerId);

    static bool isAnsweredCallStatus(const QString& status);

private:
    QCoro::Task<> removeStash(QString callId);

    CallPushBackend backend_;
    platform::NativeCallScreen* screen_;
};

}  // namespace velm::chat
