#pragma once

#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_rodavuz/screens/settings/rule_editor_sheet.h"
#include "velm_rodavuz/utils/sheet_answer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class SnackBarHost;

enum class ChatChoiceKind { useDefault, off, custom };

struct ChatRetentionChoice {
    ChatChoiceKind kind = ChatChoiceKind::useDefault;
    std::optional<RuleResult> custom;
};

// "Auto-delete for this chat": follow the app-wide rule, turn auto-delete off for the chat,
// or give it a rule of its own through the rule editor. It writes nothing itself.
class ChatRetentionSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QVariantList choices READ choiceRows NOTIFY changed)
    Q_PROPERTY(QObject* editor READ editorObject CONSTANT)

public:
    explicit ChatRetentionSheet(QObject* parent = nullptr);

    QCoro::Task<std::optional<ChatRetentionChoice>> show(std::optional<chat::MessageRetentionRow> own, bool covered,
                                                         std::optional<chat::MessageRetentionRow> global);
    // index: 0 use default, 1 off, 2 custom (opens the editor).
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void dismiss();

    bool isOpen() const { return open_; }
    // Each: {"title", "subtitle", "icon", "chosen", "danger"}.
    QVariantList choiceRows() const;
    RuleEditorSheet& editor() { return *editor_; }
    QObject* editorObject() const;

    QCoro::Task<> openCustomEditor();

Q_SIGNALS:
    void changed();

private:
    void finish(std::optional<ChatRetentionChoice> choice);

    RuleEditorSheet* editor_;
    bool open_ = false;
    int opening_ = 0;
    std::optional<chat::MessageRetentionRow> own_;
    std::optional<chat::MessageRetentionRow> global_;
    bool covered_ = false;
    SheetAnswer<ChatRetentionChoice> answer_;
};

// Reads the chat's rule and the app-wide rule, asks through the sheet, stores the choice
// and confirms it with a snack bar; stops at any step once alive answers false.
QCoro::Task<> showChatRetentionEditor(QPointer<ChatRetentionSheet> sheet, QString chatId, std::function<bool()> alive,
                                      QPointer<SnackBarHost> snackBars);

}  // namespace velm::app
