#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/settings/log_export.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class DialogService;
class SnackBarHost;

// What the log viewer reads, deletes, copies, hands on and sends through; tests script it.
class LogsBackend {
public:
    virtual ~LogsBackend() = default;
    virtual QCoro::Task<QStringList> readAllLines(qint64 maxBytesPerFile) = 0;
    virtual QCoro::Task<qint64> sizeBytes() = 0;
    virtual QCoro::Task<> clear() = 0;
    virtual QString temporaryFolder() = 0;
    virtual void copyToClipboard(const QString& text) = 0;
    // Hands the file to the desktop; throws what fails.
    virtual void shareFile(const QString& path, const QString& subject) = 0;
    virtual QCoro::Task<log_export::SendOutcome> sendDocument(std::optional<QString> caption, QString chatId,
                                                              QString fileName, QString path, qint64 size) = 0;
};

// A document send's outcome from its answer and the message row it left: a refused send
// whose row still waits as "sending" goes out by itself on reconnect, so it is queued.
log_export::SendOutcome documentSendOutcome(bool accepted, const std::optional<chat::Message>& row);

// The log store, the clipboard, the desktop's file opener and the message service.
std::shared_ptr<LogsBackend> chatLogsBackend(core::ProviderScope& scope);

// "App Logs": the program's own disk log, narrowed to a time range, a level and a search
// text; the slice is copied, handed on as a file or sent to chats as a document.
class LogsScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(QString fromText READ fromText NOTIFY changed)
    Q_PROPERTY(QString toText READ toText NOTIFY changed)
    Q_PROPERTY(bool canLoadOlder READ canLoadOlder NOTIFY changed)
    Q_PROPERTY(QStringList lines READ shownLines NOTIFY changed)
    Q_PROPERTY(QString level READ levelText NOTIFY changed)
    Q_PROPERTY(QStringList pickerDays READ pickerDays NOTIFY changed)
    Q_PROPERTY(QObject* forwardSheet READ forwardSheetObject CONSTANT)

public:
    static constexpr qint64 kFirstReadLimit = 1048576;
    static constexpr qint64 kMaxReadLimit = 8388608;
    static constexpr qint64 kDocumentCap = 31457280;
    static constexpr qint64 kDebounceMs = 250;

    LogsScreen(std::shared_ptr<LogsBackend> backend, SnackBarHost& snackBars, std::function<DialogService&()> dialogs,
               ForwardSheetServices forwardServices = {}, QObject* parent = nullptr);
    ~LogsScreen() override;

    bool loading() const { return loading_; }
    // "Showing n of m lines  ·  file " + size.
    QString countText() const;
    QString fromText() const;
    QString toText() const;
    bool canLoadOlder() const { return readLimit_ < kMaxReadLimit; }
    // The filtered lines with local times.
    QStringList shownLines() const;
    const QStringList& filtered() const { return filtered_; }
    QString levelText() const { return level_.value_or(QString()); }
    // The picker's days, 7 before today to 1 after, as "YYYY-MM-DD".
    QStringList pickerDays() const;
    qint64 readLimit() const { return readLimit_; }
    const core::DateTime& from() const { return from_; }
    const core::DateTime& to() const { return to_; }
    ForwardSheet& forwardSheet() { return *sheet_; }
    QObject* forwardSheetObject() const;

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void loadOlder();
    // 0..4: the last 30 min, 1 h, 6 h, 24 h, 3 days.
    Q_INVOKABLE void setQuickRange(int index);
    Q_INVOKABLE void setSearchText(const QString& text);
    // Empty for all levels.
    Q_INVOKABLE void setLevel(const QString& level);
    // The picked day (an index of pickerDays) at hour and minute; seconds 0.
    Q_INVOKABLE void pickBound(bool isFrom, int dayIndex, int hour, int minute);
    // Where a bound's picker starts: {"day": index or -1, "hour", "minute"}.
    Q_INVOKABLE QVariantMap boundPickerStart(bool isFrom) const;
    Q_INVOKABLE void copy();
    Q_INVOKABLE void share();
    Q_INVOKABLE void send();
    Q_INVOKABLE void confirmClear();

    QCoro::Task<> reload();
    QCoro::Task<> loadOlderSteps();
    QCoro::Task<> sendToChats();
    QCoro::Task<> dispatch(ForwardRequest request, QString path, qint64 size);
    QCoro::Task<> clearSteps();
    // Writes the export file into the folder (the temporary folder for a send, its handed-off
    // folder for a share); none (after the snack bar) when it could not.
    std::optional<std::pair<QString, qint64>> writeExportFile(const QString& folder);

Q_SIGNALS:
    void changed();

private:
    void applyFilter();
    void toast(const QString& text);

    std::shared_ptr<LogsBackend> backend_;
    SnackBarHost& snackBars_;
    std::function<DialogService&()> dialogs_;
    ScreenScope screen_;
    ForwardSheet* sheet_;
    core::DateTime from_;
    core::DateTime to_;
    bool loading_ = true;
    QStringList all_;
    QStringList filtered_;
    qint64 size_ = 0;
    int generation_ = 0;
    std::optional<QString> level_;
    qint64 readLimit_ = kFirstReadLimit;
    QString search_;
    core::TimerHandle debounce_;
};

// Gives the shell its "LogsScreen" page.
void defineLogsScreen(core::ProviderScope& scope, std::function<SnackBarHost&()> snackBars,
                      std::function<DialogService&()> dialogs);

}  // namespace velm::app
