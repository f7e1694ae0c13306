#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/message_retention_table.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {

class ChatDatabase;

// The hand-written queries of ChatDatabase on "message_retention", the auto-delete rules:
// at most one global rule and one per chat, each stored again by deleting and inserting in
// one transaction. The single-row reads fail when more than one row matches.
class RetentionQueries {
public:
    void upsertChatRetentionRule(const QString& chatId, const QString& action, qint64 cutoffDays,
                                 const std::optional<QString>& filterJson = std::nullopt);
    void removeChatRetentionRule(const QString& chatId);
    std::optional<MessageRetentionRow> getChatRetentionRule(const QString& chatId);
    std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> watchChatRetentionRule(const QString& chatId);
    void upsertGlobalRetentionRule(const QString& action, qint64 cutoffDays, const std::optional<QString>& filterJson,
                                   const std::optional<QString>& chatScopeJson);
    void removeGlobalRetentionRule();
    std::optional<MessageRetentionRow> getGlobalRetentionRule();
    std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> watchGlobalRetentionRule();
    std::vector<MessageRetentionRow> getAllRetentionRules();
    void markRetentionSwept(qint64 ruleId);

protected:
    ~RetentionQueries() = default;

private:
    ChatDatabase& db();
};

}  // namespace velm::chat
