#include "velm_rodavuz/providers/retention_provider.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/retention_rule_json.h"
#include "velm_chat/providers/database_provider.h"

#include <functional>
#include <memory>

namespace velm::app {

namespace {

constexpr qint64 kDayMs = 86400000;
constexpr qint64 kHourMs = 3600000;

using Row = chat::MessageRetentionRow;

// Evaluates afresh on every change of the chat's rule or the app-wide rule; the watched
// values themselves are not used, each evaluation reads both rows again.
template <typename T>
void followRules(const core::ProviderRef& ref, const core::StreamSink<T>& sink, const QString& chatId, T noDatabase,
                 std::function<T(const RetentionRules&)> evaluate) {
    std::shared_ptr<chat::ChatDatabase> db = ref.watch(chat::chatDatabaseProvider);
    if (!db) {
        sink.add(std::move(noDatabase));
        return;
    }
    std::weak_ptr<chat::ChatDatabase> weak = db;
    auto run = [weak, sink, chatId, evaluate]() {
        std::shared_ptr<chat::ChatDatabase> d = weak.lock();
        if (!d) return;
        try {
            RetentionRules rules;
            rules.own = d->getChatRetentionRule(chatId);
            if (!rules.own) rules.global = d->getGlobalRetentionRule();
            sink.add(evaluate(rules));
        } catch (...) {
            sink.addError(core::currentExceptionText());
        }
    };
    auto own = db->watchChatRetentionRule(chatId);
    auto global = db->watchGlobalRetentionRule();
    QObject::connect(own.get(), &chat::LiveQueryBase::changed, own.get(), run);
    QObject::connect(global.get(), &chat::LiveQueryBase::changed, global.get(), run);
    run();
    ref.onDispose([own, global]() {});
}

}  // namespace

bool globalRuleCovers(const std::optional<Row>& global, const QString& chatId) {
    if (!global || global->cutoffDays < 1) return false;
    return chat::retention_rule_json::scopeOf(global->chatScopeJson).includes(chatId);
}

std::optional<Row> effectiveRetentionRule(const RetentionRules& rules, const QString& chatId) {
    if (rules.own) {
        if (rules.own->action == u"off" || rules.own->cutoffDays < 1) return std::nullopt;
        return rules.own;
    }
    if (!globalRuleCovers(rules.global, chatId)) return std::nullopt;
    return rules.global;
}

RetentionIndicator retentionIndicatorFor(const RetentionRules& rules, const QString& chatId) {
    if (!effectiveRetentionRule(rules, chatId)) return RetentionIndicator::none;
    return rules.own ? RetentionIndicator::custom : RetentionIndicator::byDefault;
}

std::optional<qint64> retentionCutoffDaysFor(const RetentionRules& rules, const QString& chatId) {
    const std::optional<Row> rule = effectiveRetentionRule(rules, chatId);
    if (!rule) return std::nullopt;
    return rule->cutoffDays;
}

bool messageExpiringSoonFor(const RetentionRules& rules, const QString& chatId, qint64 createdAtMs,
                            const core::DateTime& nowUtc) {
    const std::optional<Row> rule = effectiveRetentionRule(rules, chatId);
    if (!rule || rule->action != u"clear") return false;
    // Far-off periods never come within the hour; this also keeps the sum in range.
    if (rule->cutoffDays > 1000000) return false;
    const qint64 expiry = createdAtMs + rule->cutoffDays * kDayMs;
    const qint64 now = nowUtc.millisecondsSinceEpoch();
    return now > expiry - kHourMs && now < expiry;
}

QString retentionDurationLabel(qint64 days) { return QString::number(days) + QLatin1Char('d'); }

QString providerKeyText(const ExpiringSoonKey& key) {
    return key.chatId + QLatin1Char('@') + QString::number(key.createdAtMs);
}

const core::StreamFamily<RetentionIndicator, QString> retentionIndicatorProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<RetentionIndicator>& sink, const QString& chatId) {
        followRules<RetentionIndicator>(ref, sink, chatId, RetentionIndicator::none,
                                        [chatId](const RetentionRules& r) { return retentionIndicatorFor(r, chatId); });
    },
    core::Lifetime::autoDispose);

const core::StreamFamily<std::optional<qint64>, QString> retentionCutoffDaysProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<std::optional<qint64>>& sink, const QString& chatId) {
        followRules<std::optional<qint64>>(ref, sink, chatId, std::nullopt, [chatId](const RetentionRules& r) {
            return retentionCutoffDaysFor(r, chatId);
        });
    },
    core::Lifetime::autoDispose);

const core::StreamFamily<bool, ExpiringSoonKey> messageExpiringSoonProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<bool>& sink, const ExpiringSoonKey& key) {
        followRules<bool>(ref, sink, key.chatId, false, [key](const RetentionRules& r) {
            return messageExpiringSoonFor(r, key.chatId, key.createdAtMs, core::DateTime::nowUtc());
        });
    },
    core::Lifetime::autoDispose);

const core::StreamProvider<std::optional<Row>> globalRetentionRuleProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<std::optional<Row>>& sink) {
        std::shared_ptr<chat::ChatDatabase> db = ref.watch(chat::chatDatabaseProvider);
        if (!db) {
            sink.add(std::nullopt);
            return;
        }
        auto query = db->watchGlobalRetentionRule();
        auto* q = query.get();
        QObject::connect(q, &chat::LiveQueryBase::changed, q, [q, sink]() { sink.add(q->value()); });
        QObject::connect(q, &chat::LiveQueryBase::failed, q, [sink](const QString& error) { sink.addError(error); });
        if (!q->lastError()) sink.add(q->value());
        ref.onDispose([query]() {});
    },
    core::Lifetime::autoDispose);

}  // namespace velm::app
