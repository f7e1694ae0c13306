#include "velm_chat/database/retention_rule_json.h"

#include "velm_chat/database/tables/message_retention_table.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <string>

namespace velm::chat::retention_rule_json {

namespace {

QJsonObject storedObject(const QString& text, const char* what) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw std::runtime_error(std::string("unreadable ") + what);
    return document.object();
}

}  // namespace

ClearFilter filterOf(const MessageRetentionRow& rule) {
    if (!rule.filterJson) {
        return ClearFilter({ClearCategory::text, ClearCategory::documents, ClearCategory::media, ClearCategory::voice,
                            ClearCategory::links});
    }
    const auto filter = ClearFilter::fromJson(storedObject(*rule.filterJson, "filter_json"));
    if (!filter) throw std::runtime_error("unreadable filter_json");
    return *filter;
}

ChatSelection scopeOf(const std::optional<QString>& chatScopeJson) {
    if (!chatScopeJson) return ChatSelection(ChatSelectionMode::all, {});
    const auto selection = ChatSelection::fromJson(storedObject(*chatScopeJson, "chat_scope_json"));
    if (!selection) throw std::runtime_error("unreadable chat_scope_json");
    return *selection;
}

}  // namespace velm::chat::retention_rule_json
