#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

// When an account last cleared a chat on this device ("cleared_at_" + account id + "_" +
// conversation id, UTC ISO-8601), so that its ingest and sync do not bring cleared messages
// back from the server. The members without an account act for the installed session's.
// An older key of the conversation alone ("cleared_at_" + conversation id) is adopted once,
// by the first account whose database holds that chat.
class ClearChatTombstone {
public:
    static void markCleared(const QString& conversationId);
    // None when never cleared, unreadable, or nobody is signed in.
    static std::optional<core::DateTime> readClearedAt(const QString& conversationId);
    static std::optional<core::DateTime> readClearedAt(const QString& account, const QString& conversationId);
    // True only for a message created more than 5 s before the account's clear.
    static bool shouldSkip(const QString& conversationId, const QString& createdAt);
    static bool shouldSkip(const QString& account, const QString& conversationId, const QString& createdAt);
    static void remove(const QString& conversationId);

    static QString keyFor(const QString& account, const QString& conversationId);

    static constexpr qint64 kGraceMs = 5000;
};

}  // namespace velm::chat
