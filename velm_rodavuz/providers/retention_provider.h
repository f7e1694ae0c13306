#pragma once

#include "core/date_time.h"
#include "core/providers.h"
#include "velm_chat/database/tables/message_retention_table.h"

#include <QString>

#include <optional>

namespace velm::app {

// Which auto-delete rule a chat follows: none, the app-wide one, or its own.
enum class RetentionIndicator { none, byDefault, custom };

// A chat's own rule and the app-wide rule, as read together.
struct RetentionRules {
    std::optional<chat::MessageRetentionRow> own;
    std::optional<chat::MessageRetentionRow> global;
};

// Whether the app-wide rule (with at least one day) covers this chat; its action is not
// looked at. Throws when its chat scope does not decode.
bool globalRuleCovers(const std::optional<chat::MessageRetentionRow>& global, const QString& chatId);
// The rule that applies to the chat: its own when it has one (also "off"), else the covering
// app-wide rule; none when that is "off", below one day or absent.
std::optional<chat::MessageRetentionRow> effectiveRetentionRule(const RetentionRules& rules, const QString& chatId);
RetentionIndicator retentionIndicatorFor(const RetentionRules& rules, const QString& chatId);
std::optional<qint64> retentionCutoffDaysFor(const RetentionRules& rules, const QString& chatId);
// True in the last hour before a "clear" rule would take a message created at this time.
bool messageExpiringSoonFor(const RetentionRules& rules, const QString& chatId, qint64 createdAtMs,
                            const core::DateTime& nowUtc);
// "30d" for 30 days.
QString retentionDurationLabel(qint64 days);

struct ExpiringSoonKey {
    QString chatId;
    qint64 createdAtMs = 0;
};
QString providerKeyText(const ExpiringSoonKey& key);

// Each follows the chat's rule and the app-wide rule through their table watches; without
// an account database one constant value (none, no period, not expiring, no rule).
extern const core::StreamFamily<RetentionIndicator, QString> retentionIndicatorProvider;
extern const core::StreamFamily<std::optional<qint64>, QString> retentionCutoffDaysProvider;
extern const core::StreamFamily<bool, ExpiringSoonKey> messageExpiringSoonProvider;
extern const core::StreamProvider<std::optional<chat::MessageRetentionRow>> globalRetentionRuleProvider;

}  // namespace velm::app
