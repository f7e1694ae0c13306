#include "velm_rodavuz/screens/settings/retention_texts.h"

#include "velm_chat/database/retention_rule_json.h"
#include "velm_chat/database/tables/message_retention_table.h"

#include <QStringList>

namespace velm::app::retention_texts {

QString cutoffLabel(qint64 days) {
    if (days == 1) return QStringLiteral("24 hours");
    if (days == 7) return QStringLiteral("7 days");
    if (days == 30) return QStringLiteral("30 days");
    return QString::number(days) + QStringLiteral(" days");
}

QString describeAction(const chat::MessageRetentionRow& rule, bool lowerCase) {
    const QString period = cutoffLabel(rule.cutoffDays);
    if (rule.action == u"delete")
        return (lowerCase ? QStringLiteral("delete") : QStringLiteral("Delete")) + QStringLiteral(" chat when idle ") +
               period;
    const chat::ClearFilter filter = chat::retention_rule_json::filterOf(rule);
    QString what = QStringLiteral("messages");
    if (!filter.isFullWipe()) {
        QStringList names;
        for (chat::ClearCategory c : filter.categories()) names << chat::clearCategoryNames().name(c);
        what = names.join(QStringLiteral(", "));
    }
    return (lowerCase ? QStringLiteral("clear ") : QStringLiteral("Clear ")) + what + QStringLiteral(" older than ") +
           period;
}

QString describeRule(const chat::MessageRetentionRow& rule) {
    if (rule.action == u"off") return QStringLiteral("Off (excluded)");
    return describeAction(rule);
}

QString describeScope(const std::optional<QString>& chatScopeJson) {
    if (!chatScopeJson) return QStringLiteral("all chats");
    const chat::ChatSelection selection = chat::retention_rule_json::scopeOf(chatScopeJson);
    const QString count = QString::number(selection.chatIds().size());
    if (selection.mode() == chat::ChatSelectionMode::only) return count + QStringLiteral(" selected chat(s)");
    if (selection.mode() == chat::ChatSelectionMode::allExcept && !selection.chatIds().isEmpty())
        return QStringLiteral("all except ") + count + QStringLiteral(" chat(s)");
    return QStringLiteral("all chats");
}

QString retentionRuleSummary(const chat::MessageRetentionRow& rule) {
    return describeAction(rule, true) + QStringLiteral(" \u2022 ") + describeScope(rule.chatScopeJson);
}

}  // namespace velm::app::retention_texts
