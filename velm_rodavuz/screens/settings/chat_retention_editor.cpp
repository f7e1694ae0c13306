#include "velm_rodavuz/screens/settings/chat_retention_editor.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/providers/retention_provider.h"
#include "velm_rodavuz/screens/settings/retention_texts.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QVariantMap>

namespace velm::app {

namespace {

constexpr qint64 kConfirmMs = 2000;

}  // namespace

ChatRetentionSheet::ChatRetentionSheet(QObject* parent) : QObject(parent), editor_(new RuleEditorSheet(nullptr, this)) {}

QObject* ChatRetentionSheet::editorObject() const { return editor_; }

QCoro::Task<std::optional<ChatRetentionChoice>> ChatRetentionSheet::show(std::optional<chat::MessageRetentionRow> own,
                                                                         bool covered,
                                                                         std::optional<chat::MessageRetentionRow> global) {
    finish(std::nullopt);
    ++opening_;
    own_ = std::move(own);
    covered_ = covered;
    global_ = std::move(global);
    open_ = true;
    auto pending = answer_.open();
    Q_EMIT changed();
    co_return co_await pending->wait();
}

QVariantList ChatRetentionSheet::choiceRows() const {
    const bool off = own_ && own_->action == u"off";
    const bool custom = own_ && !off;
    QString defaultSubtitle = QStringLiteral("No app-wide rule covers this chat (stays off)");
    if (covered_ && global_) {
        try {
            defaultSubtitle = QStringLiteral("App-wide: ") + retention_texts::describeAction(*global_);
        } catch (...) {
        }
    }
    QString customSubtitle = QStringLiteral("Set a different action / period here");
    if (custom) {
        try {
            customSubtitle = retention_texts::describeAction(*own_);
        } catch (...) {
        }
    }
    return QVariantList{
        QVariantMap{{"title", QStringLiteral("Use default rule")},
                    {"subtitle", defaultSubtitle},
                    {"icon", QStringLiteral("restore")},
                    {"chosen", !own_},
                    {"danger", false}},
        QVariantMap{{"title", QStringLiteral("Turn off for this chat")},
                    {"subtitle", QStringLiteral("Never auto-delete this chat")},
                    {"icon", QStringLiteral("timer_off")},
                    {"chosen", off},
                    {"danger", true}},
        QVariantMap{{"title", QStringLiteral("Custom rule for this chat")},
                    {"subtitle", customSubtitle},
                    {"icon", QStringLiteral("tune")},
                    {"chosen", custom},
                    {"danger", false}},
    };
}

void ChatRetentionSheet::choose(int index) {
    if (!open_) return;
    if (index == 0) {
        finish(ChatRetentionChoice{ChatChoiceKind::useDefault, std::nullopt});
    } else if (index == 1) {
        finish(ChatRetentionChoice{ChatChoiceKind::off, std::nullopt});
    } else if (index == 2) {
        core::start(openCustomEditor(), QStringLiteral("chat retention custom rule"));
    }
}

QCoro::Task<> ChatRetentionSheet::openCustomEditor() {
    QPointer<ChatRetentionSheet> self(this);
    const int opening = opening_;
    const bool custom = own_ && own_->action != u"off";
    std::optional<chat::MessageRetentionRow> initial = custom ? own_ : std::nullopt;
    QPointer<RuleEditorSheet> editor(editor_);
    const std::optional<RuleResult> result = co_await editor->show(initial, false, true, false);
    if (!self || !self->open_ || self->opening_ != opening || !result) co_return;
    self->finish(ChatRetentionChoice{ChatChoiceKind::custom, result});
}

void ChatRetentionSheet::dismiss() { finish(std::nullopt); }

void ChatRetentionSheet::finish(std::optional<ChatRetentionChoice> choice) {
    if (open_) {
        open_ = false;
        if (editor_->isOpen()) editor_->cancel();
        Q_EMIT changed();
    }
    answer_.give(std::move(choice));
}

QCoro::Task<> showChatRetentionEditor(QPointer<ChatRetentionSheet> sheet, QString chatId, std::function<bool()> alive,
                                      QPointer<SnackBarHost> snackBars) {
    // Raises NoChatSession without an account database: no sheet opens.
    chat::ChatDatabase& db = chat::ChatSession::requireDb();
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    std::optional<chat::MessageRetentionRow> own = db.getChatRetentionRule(chatId);
    std::optional<chat::MessageRetentionRow> global = db.getGlobalRetentionRule();
    if (!alive() || !sheet) co_return;
    bool covered = false;
    try {
        covered = globalRuleCovers(global, chatId);
    } catch (...) {
        // A damaged app-wide scope covers nothing here.
    }
    const std::optional<ChatRetentionChoice> choice = co_await sheet->show(own, covered, global);
    // A rule chosen under one account is never written into the next one's database.
    if (!choice || !alive() || !chat::ChatSession::stillCurrent(session)) co_return;
    chat::ChatDatabase& now = session->db();
    QString message;
    switch (choice->kind) {
    case ChatChoiceKind::useDefault:
        now.removeChatRetentionRule(chatId);
        message = covered ? QStringLiteral("Using the default rule for this chat")
                          : QStringLiteral("Auto-delete off for this chat (no default rule)");
        break;
    case ChatChoiceKind::off:
        now.upsertChatRetentionRule(chatId, QStringLiteral("off"), 0);
        message = QStringLiteral("Auto-delete turned off for this chat");
        break;
    case ChatChoiceKind::custom:
        now.upsertChatRetentionRule(chatId, choice->custom->action, choice->custom->cutoffDays, choice->custom->filterJson);
        message = QStringLiteral("Custom auto-delete rule saved for this chat");
        break;
    }
    if (alive() && snackBars) snackBars->show(message, kConfirmMs);
}

}  // namespace velm::app
