#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The answer of a call of the messaging façade.
struct MessageResult {
    bool success = false;
    std::optional<QString> messageId;
    std::optional<QString> conversationId;
    std::optional<QString> error;

    // A success for the conversation; no caller sets a message id.
    static MessageResult succeeded(const QString& conversationId);
    static MessageResult failure(const QString& error);

    // "MessageResult.success(messageId: …, conversationId: …)" or
    // "MessageResult.failure(error: …)"; an absent value reads "null".
    QString toString() const;
};

}  // namespace velm::chat
