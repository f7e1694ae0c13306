#include "velm_chat/services/chats/message_retention_service.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/retention_rule_json.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>
#include <map>

namespace velm::chat {

namespace {

const QString kGlobal = QStringLiteral("global");
const QString kChatScope = QStringLiteral("chat");

ClearFilter filterOf(const MessageRetentionRow& rule) { return retention_rule_json::filterOf(rule); }

ChatSelection selectionOf(const std::optional<MessageRetentionRow>& global) {
    return retention_rule_json::scopeOf(global ? global->chatScopeJson : std::nullopt);
}

struct ResetOnExit {
    bool& flag;
    ~ResetOnExit() { flag = false; }
};

}  // namespace

MessageRetentionService::MessageRetentionService(DatabaseService& database,
                                                 ChatManagementService::FileRemoval removeFile)
    : database_(database), management_(database, std::move(removeFile)) {}

MessageRetentionService& MessageRetentionService::instance() {
    static MessageRetentionService service(DatabaseService::instance());
    return service;
}

QCoro::Task<> MessageRetentionService::sweepDue() {
    if (sweeping_) co_return;
    sweeping_ = true;
    ResetOnExit reset{sweeping_};
    try {
        co_await sweepAll();
    } catch (...) {
        Logger::warning(QStringLiteral("RETENTION: sweepDue error: ") + core::currentExceptionText());
    }
}

QCoro::Task<> MessageRetentionService::sweepAll() {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    ChatDatabase& db = session->db();
    const std::optional<MessageRetentionRow> global = db.getGlobalRetentionRule();
    std::map<QString, MessageRetentionRow> perChat;
    for (MessageRetentionRow& rule : db.getAllRetentionRules()) {
        if (rule.scope == kChatScope && rule.chatId) perChat.insert_or_assign(*rule.chatId, std::move(rule));
    }
    if (!global && perChat.empty()) co_return;
    const ChatSelection selection = selectionOf(global);

    bool handledAny = false;
    for (const QString& chatId : database_.getAllChatIds()) {
        // A sweep that outlives its account stops here, before the next chat's rows.
        session->requireCurrent();
        const auto own = perChat.find(chatId);
        MessageRetentionRow rule;
        if (own != perChat.end()) {
            if (own->second.action == u"off") continue;
            rule = own->second;
        } else {
            if (!global) continue;
            if (!selection.includes(chatId)) continue;
            rule = *global;
        }
        if (rule.cutoffDays < 1) continue;
        const qint64 days = std::min(rule.cutoffDays, kMaxCutoffDays);
        const core::DateTime cutoff = core::DateTime::nowUtc().addSeconds(-days * 24 * 3600);
        QString failure;
        try {
            if (rule.action == u"clear") {
                co_await sweepClear(chatId, rule, cutoff);
            } else if (rule.action == u"delete" && rule.scope == kChatScope) {
                co_await sweepDelete(chatId, cutoff);
            }
        } catch (...) {
            failure = core::currentExceptionText();
        }
        if (!failure.isEmpty()) {
            Logger::warning(QStringLiteral("RETENTION: sweep failed for chat ") + chatId + QStringLiteral(": ") + failure);
            continue;
        }
        handledAny = true;
    }

    session->requireCurrent();
    ChatDatabase& after = session->db();
    if (global) after.markRetentionSwept(global->id);
    for (const auto& [chatId, rule] : perChat) after.markRetentionSwept(rule.id);
    if (handledAny) after.notifyTablesChanged();
    Logger::info(QStringLiteral("RETENTION: sweep complete (global=") +
                 (global ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", perChat=") +
                 QString::number(perChat.size()) + QLatin1Char(')'));
}

// Only messages of the rule's categories older than the cutoff go, even when the rule
// names all five: a sweep never takes the whole-chat route.
QCoro::Task<> MessageRetentionService::sweepClear(QString chatId, MessageRetentionRow rule, core::DateTime cutoff) {
    const ClearFilter filter = filterOf(rule);
    if (filter.isEmpty()) co_return;
    QStringList ids = database_.messageIdsForClear(chatId, filter, cutoff);
    if (ids.isEmpty()) co_return;
    const int count = co_await management_.deleteMessageIds(chatId, std::move(ids));
    Logger::info(QStringLiteral("RETENTION: cleared ") + QString::number(count) + QStringLiteral(" old messages in ") +
                 chatId);
}

QCoro::Task<> MessageRetentionService::sweepDelete(QString chatId, core::DateTime cutoff) {
    const std::optional<core::DateTime> newest = database_.newestMessageAt(chatId);
    if (newest && !newest->isBefore(cutoff)) co_return;
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    co_await management_.deleteChat(chatId);
    session->requireCurrent();
    ClearChatTombstone::remove(chatId);
    Logger::info(QStringLiteral("RETENTION: deleted stale chat ") + chatId + QStringLiteral(" (newest=") +
                 (newest ? newest->toIso8601String() : QStringLiteral("null")) + QLatin1Char(')'));
}

}  // namespace velm::chat
