// The auto-delete rule members of ChatDatabase.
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

void ChatDatabase::upsertChatRetentionRule(const QString& chatId, const QString& action, qint64 cutoffDays,
                                           const std::optional<QString>& filterJson) {
    auto rule = MessageRetentionCompanion::insert(kChat, action, cutoffDays);
    rule.chatId = chatId;
    rule.filterJson = Value<QString>::of(filterJson);
    replaceRule(*this, chatRule(chatId), std::move(rule));
}

void ChatDatabase::removeChatRetentionRule(const QString& chatId) {
    deleteWhere(MessageRetentionRow::schema(), chatRule(chatId));
}

std::optional<MessageRetentionRow> ChatDatabase::getChatRetentionRule(const QString& chatId) {
    return singleRule(*this, chatRule(chatId));
}

std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> ChatDatabase::watchChatRetentionRule(
    const QString& chatId) {
    return watch<std::optional<MessageRetentionRow>>(
        {MessageRetentionRow::schema().name}, [chatId](ChatDatabase& db) { return db.getChatRetentionRule(chatId); });
}

void ChatDatabase::upsertGlobalRetentionRule(const QString& action, qint64 cutoffDays,
                                             const std::optional<QString>& filterJson,
                                             const std::optional<QString>& chatScopeJson) {
    auto rule = MessageRetentionCompanion::insert(kGlobal, action, cutoffDays);
    rule.filterJson = Value<QString>::of(filterJson);
    rule.chatScopeJson = Value<QString>::of(chatScopeJson);
    replaceRule(*this, globalRule(), std::move(rule));
}

void ChatDatabase::removeGlobalRetentionRule() { deleteWhere(MessageRetentionRow::schema(), globalRule()); }

std::optional<MessageRetentionRow> ChatDatabase::getGlobalRetentionRule() { return singleRule(*this, globalRule()); }

std::shared_ptr<LiveQuery<std::optional<MessageRetentionRow>>> ChatDatabase::watchGlobalRetentionRule() {
    return watch<std::optional<MessageRetentionRow>>({MessageRetentionRow::schema().name},
                                                     [](ChatDatabase& db) { return db.getGlobalRetentionRule(); });
}

std::vector<MessageRetentionRow> ChatDatabase::getAllRetentionRules() {
    return selectRows<MessageRetentionRow>(QStringLiteral("SELECT * FROM \"message_retention\""));
}

void ChatDatabase::markRetentionSwept(qint64 ruleId) {
    MessageRetentionCompanion swept;
    swept.lastSweptAt = core::DateTime::now();
    update(swept, Filter::equals(ruleColumn("id"), ruleId));
}

}  // namespace velm::chat
