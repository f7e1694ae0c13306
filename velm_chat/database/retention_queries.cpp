#include "velm_chat/database/retention_queries.h"

#include "velm_chat/database/chat_database.h"

namespace velm::chat {

namespace {
const QString kGlobal = QStringLiteral("global");
const QString kChat = QStringLiteral("chat");

const ColumnDesc& ruleColumn(const char* name) { return MessageRetentionRow::schema().column(QString::fromLatin1(name)); }

Filter globalRule() { return Filter::equals(ruleColumn("scope"), kGlobal); }

Filter chatRule(const QString& chatId) {
    return Filter::equals(ruleColumn("scope"), kChat) && Filter::equals(ruleColumn("chat_id"), chatId);
}

// None for no row, the row for one; more rows are an error that says how many.
std::optional<MessageRetentionRow> singleRule(ChatDatabase& db, const Filter& where) {
    auto rows = db.selectRows<MessageRetentionRow>(QStringLiteral("SELECT * FROM \"message_retention\" WHERE ") + where.sql,
                                                   where.params);
    if (rows.size() > 1) {
        throw std::runtime_error("Bad state: expected at most one retention rule, found " + std::to_string(rows.size()));
    }
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Replaces the rules of the selection with the new one, all or nothing.
void replaceRule(ChatDatabase& db, const Filter& selection, MessageRetentionCompanion rule) {
    rule.updatedAt = core::DateTime::now();
    db.transaction([&] {
        db.deleteWhere(MessageRetentionRow::schema(), selection);
        db.insert(rule);
    });
}
}  // namespace

ChatDatabase& RetentionQueries::db() { return static_cast<ChatDatabase&>(*this); }

void RetentionQueries::upsertChatRetentionRule(const QString& chatId, const QString& action, qint64 cutoffDays,
                                               const std::optional<QString>& filterJson) {
    auto rule = MessageRetentionCompanion::insert(kChat, action, cutoffDays);
    rule.chatId = chatId;
    rule.filterJson = Value<QString>::of(filterJson);
    replaceRule(db(), chatRule(chatId), std::move(rule));
}

void RetentionQueries::removeChatRetentionRule(const QString& chatId) {
    db().deleteWhere(MessageRetentionRow::schema(), chatRule(chatId));
}

std::optional<MessageRetentionRow> RetentionQueries::getChatRetentionRule(const QString& chatId) {
    return singleRule(db(), chatRule(chatId));
}

std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> RetentionQueries::watchChatRetentionRule(
    const QString& chatId) {
    return db().watch<std::optional<MessageRetentionRow>>(
        {MessageRetentionRow::schema().name}, [chatId](ChatDatabase& d) { return d.getChatRetentionRule(chatId); });
}

void RetentionQueries::upsertGlobalRetentionRule(const QString& action, qint64 cutoffDays,
                                                 const std::optional<QString>& filterJson,
                                                 const std::optional<QString>& chatScopeJson) {
    auto rule = MessageRetentionCompanion::insert(kGlobal, action, cutoffDays);
    rule.filterJson = Value<QString>::of(filterJson);
    rule.chatScopeJson = Value<QString>::of(chatScopeJson);
    replaceRule(db(), globalRule(), std::move(rule));
}

void RetentionQueries::removeGlobalRetentionRule() { db().deleteWhere(MessageRetentionRow::schema(), globalRule()); }

std::optional<MessageRetentionRow> RetentionQueries::getGlobalRetentionRule() { return singleRule(db(), globalRule()); }

std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> RetentionQueries::watchGlobalRetentionRule() {
    return db().watch<std::optional<MessageRetentionRow>>(
        {MessageRetentionRow::schema().name}, [](ChatDatabase& d) { return d.getGlobalRetentionRule(); });
}

std::vector<MessageRetentionRow> RetentionQueries::getAllRetentionRules() {
    return db().selectRows<MessageRetentionRow>(QStringLiteral("SELECT * FROM \"message_retention\""));
}

void RetentionQueries::markRetentionSwept(qint64 ruleId) {
    MessageRetentionCompanion swept;
    swept.lastSweptAt = core::DateTime::now();
    db().update(swept, Filter::equals(ruleColumn("id"), ruleId));
}

}  // namespace velm::chat
