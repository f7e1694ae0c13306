#pragma once

#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatMultiSelectSheet;
class RuleEditorSheet;

// "Auto-delete old messages": the app-wide rule and the per-chat overrides of the signed-in
// account, read from and written to the chat database's "message_retention"; the sweep at
// the next foreground start applies them.
class AutoDeleteRulesScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasGlobal READ hasGlobal NOTIFY changed)
    Q_PROPERTY(QString globalTitle READ globalTitle NOTIFY changed)
    Q_PROPERTY(QString globalSubtitle READ globalSubtitle NOTIFY changed)
    Q_PROPERTY(QVariantList chatRules READ chatRuleRows NOTIFY changed)
    Q_PROPERTY(QObject* editor READ editorObject CONSTANT)
    Q_PROPERTY(QObject* chatPicker READ chatPickerObject CONSTANT)

public:
    explicit AutoDeleteRulesScreen(ForwardSheetServices services = {}, QObject* parent = nullptr);
    ~AutoDeleteRulesScreen() override;

    bool loading() const { return loading_; }
    bool hasGlobal() const { return global_.has_value(); }
    // "On" or "Off".
    QString globalTitle() const;
    QString globalSubtitle() const;
    // Each: {"chatId", "title", "subtitle", "action", "avatar": "notes" | "person" | "group" | "plain", "peerId"}.
    QVariantList chatRuleRows() const;
    RuleEditorSheet& editor() { return *editor_; }
    ChatMultiSelectSheet& chatPicker() { return *picker_; }
    QObject* editorObject() const;
    QObject* chatPickerObject() const;

    Q_INVOKABLE void reload();
    Q_INVOKABLE void editGlobal();
    Q_INVOKABLE void removeGlobal();
    Q_INVOKABLE void editChat(const QString& chatId);
    Q_INVOKABLE void removeChat(const QString& chatId);

    QCoro::Task<> load();
    QCoro::Task<> editGlobalRule();
    QCoro::Task<> editChatOverride(QString chatId);

Q_SIGNALS:
    void changed();

private:
    ForwardSheetServices services_;
    ScreenScope screen_;
    ChatMultiSelectSheet* picker_;
    RuleEditorSheet* editor_;
    bool loading_ = true;
    std::optional<chat::MessageRetentionRow> global_;
    std::vector<chat::MessageRetentionRow> chatRules_;
};

// Gives the shell its "AutoDeleteRulesScreen" page.
void defineAutoDeleteRulesScreen();

}  // namespace velm::app
