#include "velm_rodavuz/screens/settings/logs_screen.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/utils/log_store.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/handed_off_files.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <stdexcept>

namespace velm::app {

namespace {

const QUrl kView(QStringLiteral("qrc:/velm/qml/settings/LogsScreen.qml"));
constexpr qint64 kMinuteMs = 60000;
constexpr qint64 kQuickRangesMinutes[] = {30, 60, 360, 1440, 4320};

class ChatLogsBackend final : public LogsBackend {
public:
    // Sends go out under the account whose screen this is, or not at all.
    explicit ChatLogsBackend(core::ProviderScope& scope) : scope_(scope), session_(chat::ChatSession::current()) {}
    QCoro::Task<QStringList> readAllLines(qint64 maxBytesPerFile) override {
        co_return co_await chat::LogStore::readAllLines(maxBytesPerFile);
    }
    QCoro::Task<qint64> sizeBytes() override { co_return co_await chat::LogStore::sizeBytes(); }
    QCoro::Task<> clear() override { co_await chat::LogStore::clear(); }
    QString temporaryFolder() override { return chat::MediaPathResolver::cachePath(); }
    void copyToClipboard(const QString& text) override {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    }
    void shareFile(const QString& path, const QString& subject) override {
        // The desktop has no share sheet: the file goes to the program the desktop opens
        // text files with.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            throw std::runtime_error("no program opens " + QFileInfo(path).fileName().toStdString());
        chat::LogStore::append(QStringLiteral("INFO"), QStringLiteral("LOGS: shared \"") + subject + QLatin1Char('"'),
                               QStringLiteral("LOGS"));
    }
    QCoro::Task<log_export::SendOutcome> sendDocument(std::optional<QString> caption, QString chatId, QString fileName,
                                                      QString path, qint64 size) override {
        if (!session_ || !session_->isCurrent()) co_return log_export::SendOutcome::failed;
        std::shared_ptr<chat::MessageService> service = scope_.read(chat::messageServiceProvider);
        if (!service) co_return log_export::SendOutcome::failed;
        chat::MessageService::MediaMessageOptions options;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        options.providedMessageId = id;
        options.fileSize = size;
        const bool accepted = co_await service->sendDocumentMessage(std::move(caption), chatId, fileName, path,
                                                                   QStringLiteral("text/plain"), std::move(options));
        co_return documentSendOutcome(accepted, chat::DatabaseService::of(session_).getMessageById(id));
    }

private:
    core::ProviderScope& scope_;
    std::shared_ptr<chat::ChatSession> session_;
};

}  // namespace

log_export::SendOutcome documentSendOutcome(bool accepted, const std::optional<chat::Message>& row) {
    if (accepted) return log_export::SendOutcome::sent;
    if (row && row->status == u"sending") return log_export::SendOutcome::queued;
    return log_export::SendOutcome::failed;
}

std::shared_ptr<LogsBackend> chatLogsBackend(core::ProviderScope& scope) { return std::make_shared<ChatLogsBackend>(scope); }

LogsScreen::LogsScreen(std::shared_ptr<LogsBackend> backend, SnackBarHost& snackBars,
                       std::function<DialogService&()> dialogs, ForwardSheetServices forwardServices, QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      snackBars_(snackBars),
      dialogs_(std::move(dialogs)),
      sheet_(new ForwardSheet(std::move(forwardServices), snackBars, this)) {
    to_ = core::DateTime::now();
    from_ = to_.addSeconds(-3600);
}

LogsScreen::~LogsScreen() {
    debounce_.cancel();
    screen_.close();
}

QObject* LogsScreen::forwardSheetObject() const { return sheet_; }

QString LogsScreen::countText() const {
    return QStringLiteral("Showing ") + QString::number(filtered_.size()) + QStringLiteral(" of ") +
           QString::number(all_.size()) + QStringLiteral(" lines  \u00b7  file ") + log_export::fmtSize(size_);
}

QString LogsScreen::fromText() const { return QStringLiteral("From: ") + log_export::fmtShort(from_); }
QString LogsScreen::toText() const { return QStringLiteral("To: ") + log_export::fmtShort(to_); }

QStringList LogsScreen::shownLines() const {
    // Masked as the copied, shared and sent text is: tokens and keys never reach the screen.
    return log_export::renderLines(filtered_);
}

QStringList LogsScreen::pickerDays() const {
    const core::DateTime today = core::DateTime::now();
    QStringList out;
    for (int offset = -7; offset <= 1; ++offset) {
        const core::DateTime day = today.addSeconds(qint64(offset) * 86400);
        out << log_export::fmtShort(day).left(10);
    }
    return out;
}

QVariantMap LogsScreen::boundPickerStart(bool isFrom) const {
    const core::DateTime bound = (isFrom ? from_ : to_).toLocal();
    const int day = int(pickerDays().indexOf(log_export::fmtShort(bound).left(10)));
    return QVariantMap{{"day", day}, {"hour", bound.hour()}, {"minute", bound.minute()}};
}

void LogsScreen::refresh() { core::start(reload(), QStringLiteral("logs reload")); }

QCoro::Task<> LogsScreen::reload() {
    auto guard = screen_.guard();
    const int generation = ++generation_;
    loading_ = true;
    Q_EMIT changed();
    std::shared_ptr<LogsBackend> backend = backend_;
    QStringList lines = co_await backend->readAllLines(readLimit_);
    const qint64 size = co_await backend->sizeBytes();
    // A newer reload wins; a closed screen keeps nothing.
    if (!guard.alive() || generation != generation_) co_return;
    all_ = std::move(lines);
    size_ = size;
    loading_ = false;
    applyFilter();
}

void LogsScreen::applyFilter() {
    filtered_ = log_export::filterLines(all_, log_export::LineFilter{from_, to_, level_, search_});
    Q_EMIT changed();
}

void LogsScreen::toast(const QString& text) { snackBars_.show(text); }

void LogsScreen::loadOlder() { core::start(loadOlderSteps(), QStringLiteral("logs load older")); }

QCoro::Task<> LogsScreen::loadOlderSteps() {
    if (readLimit_ >= kMaxReadLimit) co_return;
    auto guard = screen_.guard();
    readLimit_ = std::min(readLimit_ * 2, kMaxReadLimit);
    co_await reload();
    if (!guard.alive()) co_return;
    toast(QStringLiteral("Loaded up to ") + log_export::fmtSize(readLimit_) + QStringLiteral(" per log file"));
}

void LogsScreen::setQuickRange(int index) {
    if (index < 0 || index >= int(std::size(kQuickRangesMinutes))) return;
    to_ = core::DateTime::now();
    from_ = to_.addMilliseconds(-kQuickRangesMinutes[index] * kMinuteMs);
    applyFilter();
}

void LogsScreen::setSearchText(const QString& text) {
    search_ = text;
    QPointer<LogsScreen> self(this);
    debounce_ = core::clock().singleShot(kDebounceMs, [self]() {
        if (self) self->applyFilter();
    });
}

void LogsScreen::setLevel(const QString& level) {
    static const QStringList levels{"INFO", "WARN", "ERROR", "DEBUG"};
    level_ = levels.contains(level) ? std::optional<QString>(level) : std::nullopt;
    applyFilter();
}

void LogsScreen::pickBound(bool isFrom, int dayIndex, int hour, int minute) {
    const QStringList days = pickerDays();
    if (dayIndex < 0 || dayIndex >= days.size() || hour < 0 || hour > 23 || minute < 0 || minute > 59) return;
    const QStringList ymd = days.at(dayIndex).split(QLatin1Char('-'));
    const core::DateTime at = core::DateTime::local(ymd.at(0).toInt(), ymd.at(1).toInt(), ymd.at(2).toInt(), hour, minute);
    (isFrom ? from_ : to_) = at;
    applyFilter();
}

std::optional<std::pair<QString, qint64>> LogsScreen::writeExportFile(const QString& folder) {
    const QString path = QDir(folder).filePath(log_export::exportFileName(from_, to_));
    try {
        if (folder.isEmpty()) throw std::runtime_error("no folder to write it in");
        if (!platform::ensurePrivateFile(path)) throw std::runtime_error("the file could not be made private");
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
        const QByteArray bytes = log_export::renderForExport(filtered_).toUtf8();
        if (file.write(bytes) != bytes.size() || !file.commit()) throw std::runtime_error(file.errorString().toStdString());
        const qint64 length = QFileInfo(path).size();
        return std::make_pair(path, length);
    } catch (...) {
        toast(QStringLiteral("Could not prepare log file: ") + core::currentExceptionText());
        return std::nullopt;
    }
}

void LogsScreen::copy() {
    if (filtered_.isEmpty()) {
        toast(QStringLiteral("Nothing to copy in this range"));
        return;
    }
    backend_->copyToClipboard(log_export::renderForExport(filtered_));
    toast(QStringLiteral("Copied ") + QString::number(filtered_.size()) + QStringLiteral(" lines to clipboard"));
}

void LogsScreen::share() {
    if (filtered_.isEmpty()) {
        toast(QStringLiteral("Nothing to share in this range"));
        return;
    }
    // The program the file goes to opens it later: it stays a while, then goes.
    const auto file = writeExportFile(HandedOffFiles::folderIn(backend_->temporaryFolder()));
    if (!file) return;
    const QString subject = QStringLiteral("Velm logs ") + log_export::fmtShort(from_) + QStringLiteral(" \u2192 ") +
                            log_export::fmtShort(to_) + QStringLiteral(" (") + QString::number(filtered_.size()) +
                            QStringLiteral(" lines, ") + log_export::fmtSize(file->second) + QLatin1Char(')');
    try {
        backend_->shareFile(file->first, subject);
        HandedOffFiles::removeLater(file->first);
    } catch (...) {
        QFile::remove(file->first);
        toast(QStringLiteral("Share failed: ") + core::currentExceptionText());
    }
}

void LogsScreen::send() { core::start(sendToChats(), QStringLiteral("logs send")); }

QCoro::Task<> LogsScreen::sendToChats() {
    if (filtered_.isEmpty()) {
        toast(QStringLiteral("Nothing to send in this range"));
        co_return;
    }
    const auto file = writeExportFile(backend_->temporaryFolder());
    if (!file) co_return;
    if (file->second > kDocumentCap) {
        toast(QStringLiteral("Log slice is ") + QString::number(double(file->second) / 1048576, 'f', 1) +
              QStringLiteral(" MB \u2014 exceeds 30 MB chat-document cap. Narrow the time range or filter and try again."));
        co_return;
    }
    QPointer<LogsScreen> self(this);
    const QString path = file->first;
    const qint64 size = file->second;
    sheet_->show(false, [self, path, size](ForwardRequest request) {
        if (!self || request.targets.isEmpty()) return;
        core::start(self->dispatch(std::move(request), path, size), QStringLiteral("logs dispatch"));
    });
}

QCoro::Task<> LogsScreen::dispatch(ForwardRequest request, QString path, qint64 size) {
    auto guard = screen_.guard();
    // One slice serves every chat picked: it goes once the last send of it ended.
    const std::shared_ptr<chat::TemporaryFileHold> slice = chat::temporary_files::hold(path);
    std::shared_ptr<LogsBackend> backend = backend_;
    const QString name = QFileInfo(path).fileName();
    int sent = 0;
    int queued = 0;
    int failed = 0;
    for (const QString& chatId : request.targets) {
        log_export::SendOutcome outcome = log_export::SendOutcome::failed;
        try {
            outcome = co_await backend->sendDocument(request.caption, chatId, name, path, size);
        } catch (...) {
            outcome = log_export::SendOutcome::failed;
        }
        if (outcome == log_export::SendOutcome::sent) ++sent;
        if (outcome == log_export::SendOutcome::queued) ++queued;
        if (outcome == log_export::SendOutcome::failed) ++failed;
    }
    if (!guard.alive()) co_return;
    toast(log_export::sendResultText(sent, queued, failed));
}

void LogsScreen::confirmClear() { core::start(clearSteps(), QStringLiteral("logs clear")); }

QCoro::Task<> LogsScreen::clearSteps() {
    auto guard = screen_.guard();
    DialogRequest request{QStringLiteral("Clear all stored logs?"),
                          QStringLiteral("Removes the on-device log file. New logs will start fresh. This does not fix "
                                         "issues \u2014 only frees the existing capture."),
                          QStringList{QStringLiteral("Cancel"), QStringLiteral("Clear")}, true, QString()};
    request.destructiveAction = QStringLiteral("Clear");
    const std::optional<QString> answer = co_await dialogs_().ask(std::move(request));
    if (!guard.alive() || answer != QStringLiteral("Clear")) co_return;
    std::shared_ptr<LogsBackend> backend = backend_;
    co_await backend->clear();
    if (!guard.alive()) co_return;
    co_await reload();
}

void defineLogsScreen(core::ProviderScope& scope, std::function<SnackBarHost&()> snackBars,
                      std::function<DialogService&()> dialogs) {
    ScreenRegistry::define(QStringLiteral("LogsScreen"), [&scope, snackBars, dialogs](const ScreenRequest&, QObject* parent) {
        auto* model = new LogsScreen(chatLogsBackend(scope), snackBars(), dialogs, {}, parent);
        model->refresh();
        return ScreenInstance{kView, model};
    });
}

}  // namespace velm::app
