#pragma once

#include <QString>

#include <optional>

namespace velm::chat {
struct MessageRetentionRow;
}

// The words the auto-delete screens, the per-chat editor and the settings row use for a rule.
namespace velm::app::retention_texts {

// "24 hours", "7 days", "30 days", else n + " days".
QString cutoffLabel(qint64 days);
// "Delete chat when idle 7 days" or "Clear messages older than 30 days" (the categories
// named when not all five); lowerCase gives the settings row's form with "delete"/"clear".
QString describeAction(const chat::MessageRetentionRow& rule, bool lowerCase = false);
// "Off (excluded)" for an "off" rule, else the action.
QString describeRule(const chat::MessageRetentionRow& rule);
// "all chats", n + " selected chat(s)", "all except " + n + " chat(s)".
QString describeScope(const std::optional<QString>& chatScopeJson);
// The settings row's summary: the action in lower case, " • ", the scope.
QString retentionRuleSummary(const chat::MessageRetentionRow& rule);

}  // namespace velm::app::retention_texts
