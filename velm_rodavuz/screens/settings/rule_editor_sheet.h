#pragma once

#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_rodavuz/utils/sheet_answer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatMultiSelectSheet;

// What the rule editor answers; "Turn off" answers off with no action, 0 days.
struct RuleResult {
    QString action;
    qint64 cutoffDays = 0;
    std::optional<QString> filterJson;
    std::optional<chat::ChatSelection> chatSelection;
    bool off = false;
};

// The "Auto-delete rule" sheet: the action (when offered), the period (presets or a number
// of days), the categories a "clear" rule removes and, for the app-wide rule, which chats
// it applies to. It writes nothing: it answers a result, or none when cancelled.
class RuleEditorSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(bool showTurnOff READ showTurnOff NOTIFY changed)
    Q_PROPERTY(bool showAction READ showAction NOTIFY changed)
    Q_PROPERTY(bool showScope READ showScope NOTIFY changed)
    Q_PROPERTY(QString action READ action NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(int cutoffDays READ cutoffDays NOTIFY changed)
    Q_PROPERTY(bool customPeriod READ customPeriod NOTIFY changed)
    Q_PROPERTY(QString customText READ customText NOTIFY changed)
    Q_PROPERTY(QVariantList categories READ categoryRows NOTIFY changed)
    Q_PROPERTY(QString scopeMode READ scopeMode NOTIFY changed)
    Q_PROPERTY(QString excludeButtonText READ excludeButtonText NOTIFY changed)
    Q_PROPERTY(QString onlyButtonText READ onlyButtonText NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    // picker: the chat sheet of "Applies to"; may be null when the scope is never shown.
    explicit RuleEditorSheet(ChatMultiSelectSheet* picker, QObject* parent = nullptr);

    QCoro::Task<std::optional<RuleResult>> show(std::optional<chat::MessageRetentionRow> initial, bool showTurnOff,
                                                bool showAction, bool showScope);

    Q_INVOKABLE void setAction(const QString& action);
    Q_INVOKABLE void choosePreset(int days);
    Q_INVOKABLE void chooseCustom();
    Q_INVOKABLE void setCustomText(const QString& text);
    // index: text, documents, media, voice, links.
    Q_INVOKABLE void toggleCategory(int index);
    Q_INVOKABLE void chooseAllChats();
    Q_INVOKABLE void pickOnly();
    Q_INVOKABLE void pickExcluded();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void turnOff();
    Q_INVOKABLE void save();

    bool isOpen() const { return open_; }
    bool showTurnOff() const { return showTurnOff_; }
    bool showAction() const { return showAction_; }
    bool showScope() const { return showScope_; }
    QString action() const { return action_; }
    QString explanation() const;
    int cutoffDays() const { return int(cutoffDays_); }
    bool customPeriod() const;
    QString customText() const { return customText_; }
    // {"label", "checked"} in the fixed order.
    QVariantList categoryRows() const;
    QString scopeMode() const;
    QString excludeButtonText() const;
    QString onlyButtonText() const;
    bool canSave() const;

    QCoro::Task<> runPicker(bool only);

Q_SIGNALS:
    void changed();

private:
    void finish(std::optional<RuleResult> result);

    QPointer<ChatMultiSelectSheet> picker_;
    bool open_ = false;
    bool showTurnOff_ = false;
    bool showAction_ = false;
    bool showScope_ = false;
    QString action_;
    qint64 cutoffDays_ = 30;
    QList<chat::ClearCategory> categories_;
    chat::ChatSelection scope_{chat::ChatSelectionMode::all, {}};
    QString customText_;
    int opening_ = 0;
    SheetAnswer<RuleResult> answer_;
};

}  // namespace velm::app
