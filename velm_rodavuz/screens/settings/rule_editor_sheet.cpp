#include "velm_rodavuz/screens/settings/rule_editor_sheet.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "velm_chat/database/retention_rule_json.h"
#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"

#include <QVariantMap>

namespace velm::app {

namespace {

const QList<chat::ClearCategory> kAllCategories{chat::ClearCategory::text, chat::ClearCategory::documents,
                                                 chat::ClearCategory::media, chat::ClearCategory::voice,
                                                 chat::ClearCategory::links};
const char* const kCategoryLabels[] = {"Text messages", "Documents", "Photos & videos", "Voice messages", "Links"};

bool isPreset(qint64 days) { return days == 1 || days == 7 || days == 30; }

}  // namespace

RuleEditorSheet::RuleEditorSheet(ChatMultiSelectSheet* picker, QObject* parent) : QObject(parent), picker_(picker) {}

QCoro::Task<std::optional<RuleResult>> RuleEditorSheet::show(std::optional<chat::MessageRetentionRow> initial,
                                                             bool showTurnOff, bool showAction, bool showScope) {
    finish(std::nullopt);
    ++opening_;
    showTurnOff_ = showTurnOff;
    showAction_ = showAction;
    showScope_ = showScope;
    action_ = initial ? initial->action : QStringLiteral("clear");
    cutoffDays_ = initial ? initial->cutoffDays : 30;
    categories_ = kAllCategories;
    if (initial && initial->filterJson) {
        try {
            categories_ = chat::retention_rule_json::filterOf(*initial).categories();
        } catch (...) {
            // A damaged filter opens as all categories; saving stores a sound one.
        }
    }
    scope_ = chat::ChatSelection(chat::ChatSelectionMode::all, {});
    if (showScope && initial && initial->chatScopeJson) {
        try {
            scope_ = chat::retention_rule_json::scopeOf(initial->chatScopeJson);
        } catch (...) {
        }
    }
    customText_.clear();
    open_ = true;
    auto pending = answer_.open();
    Q_EMIT changed();
    co_return co_await pending->wait();
}

void RuleEditorSheet::setAction(const QString& action) {
    if (action != u"clear" && action != u"delete") return;
    action_ = action;
    Q_EMIT changed();
}

void RuleEditorSheet::choosePreset(int days) {
    if (!isPreset(days)) return;
    cutoffDays_ = days;
    customText_.clear();
    Q_EMIT changed();
}

void RuleEditorSheet::chooseCustom() {
    if (isPreset(cutoffDays_)) cutoffDays_ = 0;
    Q_EMIT changed();
}

void RuleEditorSheet::setCustomText(const QString& text) {
    customText_ = text;
    bool ok = false;
    const qint64 days = text.trimmed().toLongLong(&ok);
    cutoffDays_ = ok && text.trimmed() == text ? days : 0;
    if (isPreset(cutoffDays_)) customText_.clear();
    Q_EMIT changed();
}

void RuleEditorSheet::toggleCategory(int index) {
    if (index < 0 || index >= kAllCategories.size()) return;
    const chat::ClearCategory category = kAllCategories.at(index);
    if (!categories_.removeOne(category)) categories_ << category;
    Q_EMIT changed();
}

void RuleEditorSheet::chooseAllChats() {
    scope_ = chat::ChatSelection(chat::ChatSelectionMode::all, {});
    Q_EMIT changed();
}

void RuleEditorSheet::pickOnly() { core::start(runPicker(true), QStringLiteral("rule editor chat picker")); }

void RuleEditorSheet::pickExcluded() { core::start(runPicker(false), QStringLiteral("rule editor chat picker")); }

QCoro::Task<> RuleEditorSheet::runPicker(bool only) {
    if (!picker_ || !open_) co_return;
    QPointer<RuleEditorSheet> self(this);
    const int opening = opening_;
    const chat::ChatSelectionMode mode = only ? chat::ChatSelectionMode::only : chat::ChatSelectionMode::allExcept;
    const QStringList current = scope_.mode() == mode ? scope_.chatIds() : QStringList();
    const QString title = only ? QStringLiteral("Apply only to these chats") : QStringLiteral("Exclude these chats");
    QPointer<ChatMultiSelectSheet> picker = picker_;
    const std::optional<QStringList> chosen = co_await picker->show(current, title);
    if (!self || !self->open_ || self->opening_ != opening || !chosen) co_return;
    self->scope_ = chosen->isEmpty() ? chat::ChatSelection(chat::ChatSelectionMode::all, {})
                                     : chat::ChatSelection(mode, *chosen);
    Q_EMIT self->changed();
}

void RuleEditorSheet::cancel() { finish(std::nullopt); }

void RuleEditorSheet::turnOff() {
    if (!open_ || !showTurnOff_) return;
    RuleResult off;
    off.off = true;
    finish(off);
}

void RuleEditorSheet::save() {
    if (!open_ || !canSave()) return;
    RuleResult result;
    result.action = action_;
    result.cutoffDays = cutoffDays_;
    if (action_ == u"clear")
        result.filterJson = QString::fromUtf8(chat::ClearFilter(categories_).toJson().toJson());
    if (showScope_) result.chatSelection = scope_;
    finish(result);
}

void RuleEditorSheet::finish(std::optional<RuleResult> result) {
    if (open_) {
        open_ = false;
        if (picker_ && picker_->isOpen()) picker_->cancel();
        Q_EMIT changed();
    }
    answer_.give(std::move(result));
}

QString RuleEditorSheet::explanation() const {
    if (action_ == u"delete") return QStringLiteral("Delete the whole chat once it has had no messages for the chosen period.");
    return QStringLiteral("Delete messages older than the chosen period (keeps newer messages).");
}

bool RuleEditorSheet::customPeriod() const { return !isPreset(cutoffDays_); }

QVariantList RuleEditorSheet::categoryRows() const {
    QVariantList out;
    for (int i = 0; i < kAllCategories.size(); ++i)
        out << QVariantMap{{"label", QString::fromLatin1(kCategoryLabels[i])},
                           {"checked", categories_.contains(kAllCategories.at(i))}};
    return out;
}

QString RuleEditorSheet::scopeMode() const { return chat::chatSelectionModeNames().name(scope_.mode()); }

QString RuleEditorSheet::excludeButtonText() const {
    if (scope_.mode() == chat::ChatSelectionMode::allExcept && !scope_.chatIds().isEmpty())
        return QStringLiteral("Excluding ") + QString::number(scope_.chatIds().size()) + QStringLiteral(" chat(s)");
    return QStringLiteral("Exclude specific chats");
}

QString RuleEditorSheet::onlyButtonText() const {
    return QString::number(scope_.chatIds().size()) + QStringLiteral(" chat(s) selected");
}

bool RuleEditorSheet::canSave() const {
    if (cutoffDays_ < 1) return false;
    if (action_ == u"clear" && categories_.isEmpty()) return false;
    return true;
}

}  // namespace velm::app
