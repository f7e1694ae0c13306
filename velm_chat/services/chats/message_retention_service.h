#pragma once

#include "core/date_time.h"
#include "velm_chat/services/chats/chat_management_service.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
struct MessageRetentionRow;

// Applies the user's auto-delete rules (one global rule, per-chat rules) to the local chat
// database: messages older than a rule's cutoff go, and a per-chat "delete" rule removes a
// chat that has been quiet for longer. This device only; archived chats are never touched.
class MessageRetentionService {
public:
    // Cutoffs beyond this many days keep everything (and keep the date arithmetic in range).
    static constexpr qint64 kMaxCutoffDays = 100000;

    explicit MessageRetentionService(DatabaseService& database, ChatManagementService::FileRemoval removeFile = {});

    // The process-wide service over the data façade.
    static MessageRetentionService& instance();

    // One sweep over every unarchived chat; a sweep already running makes this return at
    // once. Never fails: errors are logged.
    QCoro::Task<> sweepDue();
    bool isSweeping() const { return sweeping_; }

private:
    QCoro::Task<> sweepAll();
    QCoro::Task<> sweepClear(QString chatId, MessageRetentionRow rule, core::DateTime cutoff);
    QCoro::Task<> sweepDelete(QString chatId, core::DateTime cutoff);

    DatabaseService& database_;
    ChatManagementService management_;
    bool sweeping_ = false;
};

}  // namespace velm::chat
