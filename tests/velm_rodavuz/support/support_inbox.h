#pragma once

#include "core/clock.h"
#include "velm_chat/models/message_result.h"
#include "velm_chat/services/messaging/messaging_facade.h"

#include <QStringList>

#include <optional>

namespace velm::test {

// A messaging façade whose text sends (reports to the support account) are recorded and
// answered as the test says: sent into `conversationId`, refused with `refusal`, or refused
// without a reason.
class SupportInbox final : public chat::MessagingFacade {
public:
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Chat>>> conversationsStream() override { return nullptr; }
    QCoro::Task<chat::MessageResult> sendTextMessage(QString text, QString recipientUserId) override {
        sent << recipientUserId + QStringLiteral(": ") + text;
        if (sendMs > 0) co_await core::sleep(sendMs);
        if (refusal) co_return chat::MessageResult::failure(*refusal);
        if (refusedSilently) co_return chat::MessageResult{};
        co_return chat::MessageResult::succeeded(conversationId);
    }
    void invalidateOwnJoinedAtCache(const QString&) override {}
    QCoro::Task<> dispose() override { co_return; }

    QStringList sent;
    std::optional<QString> refusal;
    bool refusedSilently = false;
    qint64 sendMs = 0;  // how long the send takes
    QString conversationId = QStringLiteral("support-chat");
};

}  // namespace velm::test
