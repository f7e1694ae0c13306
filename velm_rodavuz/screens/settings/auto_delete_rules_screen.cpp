#include "velm_rodavuz/screens/settings/auto_delete_rules_screen.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/settings/retention_texts.h"
#include "velm_rodavuz/screens/settings/rule_editor_sheet.h"
#include "velm_rodavuz/utils/logger.h"

#include <QVariantMap>

namespace velm::app {

namespace {

const QUrl kView(QStringLiteral("qrc:/velm/qml/settings/AutoDeleteRulesScreen.qml"));

// A rule whose stored JSON does not decode still gets a line instead of breaking the page.
QString describeOrDamaged(const std::function<QString()>& describe) {
    try {
        return describe();
    } catch (...) {
        return QStringLiteral("Unreadable rule");
    }
}

// A removal that fails shows nothing and leaves the list as it is; only the log hears of it.
bool removeRule(const std::function<void()>& remove) {
    try {
        remove();
        return true;
    } catch (...) {
        Logger::error(QStringLiteral("RETENTION: could not remove the rule: ") + core::currentExceptionText());
        return false;
    }
}

}  // namespace

AutoDeleteRulesScreen::AutoDeleteRulesScreen(ForwardSheetServices services, QObject* parent)
    : QObject(parent),
      services_(withDefaultForwardServices(std::move(services))),
      picker_(new ChatMultiSelectSheet(services_, this)),
      editor_(new RuleEditorSheet(picker_, this)) {}

AutoDeleteRulesScreen::~AutoDeleteRulesScreen() { screen_.close(); }

QObject* AutoDeleteRulesScreen::editorObject() const { return editor_; }
QObject* AutoDeleteRulesScreen::chatPickerObject() const { return picker_; }

QString AutoDeleteRulesScreen::globalTitle() const { return global_ ? QStringLiteral("On") : QStringLiteral("Off"); }

QString AutoDeleteRulesScreen::globalSubtitle() const {
    if (!global_) return QStringLiteral("No app-wide auto-delete");
    const chat::MessageRetentionRow rule = *global_;
    return describeOrDamaged([&rule]() {
        return retention_texts::describeRule(rule) + QStringLiteral(" \u2022 ") +
               retention_texts::describeScope(rule.chatScopeJson);
    });
}

QVariantList AutoDeleteRulesScreen::chatRuleRows() const {
    std::vector<std::pair<chat::Chat, QString>> chats;
    if (chatRules_.empty()) return {};
    try {
        chats = services_.conversations();
    } catch (...) {
        // Every chat then shows as not found.
    }
    const std::optional<QString> own = services_.currentUserId ? services_.currentUserId() : std::nullopt;
    QVariantList out;
    for (const chat::MessageRetentionRow& rule : chatRules_) {
        const QString chatId = rule.chatId.value_or(QString());
        QString title = QStringLiteral("Chat");
        QString avatar = QStringLiteral("plain");
        QString peerId;
        const auto found = std::find_if(chats.begin(), chats.end(), [&](const auto& c) { return c.first.id == chatId; });
        if (found != chats.end()) {
            const chat::Chat& c = found->first;
            if (own && c.id == *own) {
                title = QStringLiteral("my notes");
                avatar = QStringLiteral("notes");
            } else if (c.participantId && !c.participantId->isEmpty() && c.type != u"group") {
                peerId = *c.participantId;
                avatar = QStringLiteral("person");
                title = !found->second.isEmpty() ? found->second : c.name.value_or(QStringLiteral("Chat"));
            } else {
                avatar = QStringLiteral("group");
                title = c.name && !c.name->isEmpty() ? *c.name : QStringLiteral("Group");
            }
        }
        out << QVariantMap{{"chatId", chatId},
                           {"title", title},
                           {"subtitle", describeOrDamaged([&rule]() { return retention_texts::describeRule(rule); })},
                           {"action", rule.action},
                           {"avatar", avatar},
                           {"peerId", peerId}};
    }
    return out;
}

void AutoDeleteRulesScreen::reload() { core::start(load(), QStringLiteral("auto-delete rules load")); }

QCoro::Task<> AutoDeleteRulesScreen::load() {
    auto guard = screen_.guard();
    // Raises NoChatSession without an account database: the page then keeps loading.
    std::vector<chat::MessageRetentionRow> rows = chat::ChatSession::requireDb().getAllRetentionRules();
    if (!guard.alive()) co_return;
    global_.reset();
    chatRules_.clear();
    for (chat::MessageRetentionRow& row : rows) {
        if (row.scope == u"global") {
            if (!global_) global_ = row;
        } else if (row.scope == u"chat") {
            chatRules_.push_back(std::move(row));
        }
    }
    loading_ = false;
    Q_EMIT changed();
}

void AutoDeleteRulesScreen::editGlobal() { core::start(editGlobalRule(), QStringLiteral("auto-delete global rule")); }

QCoro::Task<> AutoDeleteRulesScreen::editGlobalRule() {
    auto guard = screen_.guard();
    // A rule chosen under one account is never written into the next one's database.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    QPointer<RuleEditorSheet> editor(editor_);
    const std::optional<RuleResult> result = co_await editor->show(global_, false, false, true);
    if (!guard.alive() || !result || !session || !session->isCurrent()) co_return;
    chat::ChatDatabase& db = chat::ChatSession::dbOf(session);
    if (result->off) {
        db.removeGlobalRetentionRule();
    } else {
        const chat::ChatSelection scope = result->chatSelection.value_or(chat::ChatSelection(chat::ChatSelectionMode::all, {}));
        db.upsertGlobalRetentionRule(result->action, result->cutoffDays, result->filterJson,
                                     QString::fromUtf8(scope.toJson().toJson()));
    }
    co_await load();
}

void AutoDeleteRulesScreen::removeGlobal() {
    if (!removeRule([]() { chat::ChatSession::requireDb().removeGlobalRetentionRule(); })) return;
    reload();
}

void AutoDeleteRulesScreen::editChat(const QString& chatId) {
    core::start(editChatOverride(chatId), QStringLiteral("auto-delete chat rule"));
}

QCoro::Task<> AutoDeleteRulesScreen::editChatOverride(QString chatId) {
    auto guard = screen_.guard();
    // A rule chosen under one account is never written into the next one's database.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    std::optional<chat::MessageRetentionRow> rule;
    for (const chat::MessageRetentionRow& r : chatRules_)
        if (r.chatId == chatId) rule = r;
    QPointer<RuleEditorSheet> editor(editor_);
    const std::optional<RuleResult> result = co_await editor->show(rule, true, true, false);
    if (!guard.alive() || !result || !session || !session->isCurrent()) co_return;
    chat::ChatDatabase& db = chat::ChatSession::dbOf(session);
    if (result->off) {
        db.removeChatRetentionRule(chatId);
    } else {
        db.upsertChatRetentionRule(chatId, result->action, result->cutoffDays, result->filterJson);
    }
    co_await load();
}

void AutoDeleteRulesScreen::removeChat(const QString& chatId) {
    if (!removeRule([chatId]() { chat::ChatSession::requireDb().removeChatRetentionRule(chatId); })) return;
    reload();
}

void defineAutoDeleteRulesScreen() {
    ScreenRegistry::define(QStringLiteral("AutoDeleteRulesScreen"), [](const ScreenRequest&, QObject* parent) {
        auto* model = new AutoDeleteRulesScreen({}, parent);
        model->reload();
        return ScreenInstance{kView, model};
    });
}

}  // namespace velm::app
