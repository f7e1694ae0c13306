#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/voice_note_save.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/media_batch_save.h"

#include <QFileInfo>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velm::app::ChatMediaSaveHelper {

namespace {

void showSaved(const Ui& ui, const QString& text, std::optional<QString> fallback) {
    if (!ui.snackBars) return;
    ui.snackBars->hide();
    ui.snackBars->showWithAction(
        text, QStringLiteral("Show in folder"), [fallback]() { SavedMediaLocation::openDesktopVelmFolder(fallback); },
        SnackTone::Success);
}

void showFailed(const Ui& ui, const QString& text, qint64 ms) {
    if (!ui.snackBars) return;
    ui.snackBars->hide();
    ui.snackBars->show(text, ms, SnackTone::Error);
}

}  // namespace

QCoro::Task<QString> copyWithProgress(Ui ui, bool dialog, Copy copy) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    QPointer<DialogService> dialogs = dialog ? ui.dialogs : nullptr;
    const int shown =
        dialogs ? dialogs->showCancellableProgress({QString(), QStringLiteral("Saving…"), {}, false, QStringLiteral("progress")},
                                                   [cancel] { *cancel = true; })
                : -1;
    auto percent = [dialogs, shown](int done, int) {
        if (dialogs) dialogs->setProgressDetail(shown, QStringLiteral("%1 %").arg(done));
    };
    // Closed on every way out, also when the copy threw.
    struct Close {
        QPointer<DialogService> dialogs;
        int handle;
        ~Close() {
            if (dialogs && handle >= 0) dialogs->closeProgress(handle);
        }
    } close{dialogs, shown};
    auto copying = media_batch_save::runOne(std::move(copy), cancel, percent);
    QString saved = co_await std::move(copying);
    co_return saved;
}

QString copyItem(const SaveItem& item, const SavedMediaLocation::CopyProgress& progress) {
    switch (item.kind) {
    case SaveItem::Kind::image:
        if (!QFileInfo(item.source).isFile()) throw std::runtime_error("Image file not found");
        return SavedMediaLocation::saveIntoDesktopVelmDownloads(
            item.source,
            QStringLiteral("velm_image_") + SavedMediaLocation::fileNameStamp(item.date) + QStringLiteral(".jpg"),
            core::DateTime::now(), progress);
    case SaveItem::Kind::video:
        if (!QFileInfo(item.source).isFile()) throw std::runtime_error("Video file not found");
        return SavedMediaLocation::saveIntoDesktopVelmDownloads(item.source, std::nullopt, core::DateTime::now(), progress);
    case SaveItem::Kind::document:
        return SavedMediaLocation::saveDocumentIntoDesktopVelmDownloads(item.source, item.fileName, progress);
    }
    throw std::logic_error("unknown save kind");
}

namespace {
// The copy with its dialog; no file when it failed (logged as "<what> save failed: why",
// the reason kept for the notice) or the user cancelled it.
struct Saved {
    std::optional<QString> file;
    bool cancelled = false;
    QString error;
};
QCoro::Task<Saved> saveWithProgress(Ui ui, bool dialog, SaveItem item, QString what) {
    Saved out;
    try {
        const Copy copy = [item](const SavedMediaLocation::CopyProgress& step) { return copyItem(item, step); };
        auto copying = copyWithProgress(ui, dialog, copy);
        out.file = co_await std::move(copying);
    } catch (const SavedMediaLocation::SaveCancelled&) {
        out.cancelled = true;
        Logger::info(what + QStringLiteral(" save cancelled"));
    } catch (...) {
        out.error = core::currentExceptionText();
        Logger::error(what + QStringLiteral(" save failed: ") + out.error);
    }
    co_return out;
}
}  // namespace

QCoro::Task<bool> saveImage(Ui ui, QString source, core::DateTime date, Options options) {
    const SaveItem item{SaveItem::Kind::image, source, date, {}};
    auto saving = saveWithProgress(ui, options.showProgress, item, QStringLiteral("Image"));
    const Saved saved = co_await std::move(saving);
    if (!saved.file) {
        if (options.showSnackBar && !saved.cancelled) showFailed(ui, QStringLiteral("Failed to save image"), 4000);
        co_return false;
    }
    if (options.showSnackBar) showSaved(ui, QStringLiteral("Image saved to Downloads/velm"), std::nullopt);
    co_return true;
}

QCoro::Task<bool> saveVideo(Ui ui, QString source, core::DateTime date, Options options) {
    const QFileInfo info(source);
    Logger::info(QStringLiteral("SAVE_DIAG[video]: enter src=") + source + QStringLiteral(" exists=") +
                 (info.isFile() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" len=") +
                 QString::number(info.isFile() ? info.size() : -1) + QStringLiteral(" msgDate=") + date.toIso8601String());
    if (info.isFile())
        Logger::info(QStringLiteral("SAVE_DIAG[video]: now=") + core::DateTime::now().toIso8601String() +
                     QStringLiteral(" srcMtime=") + info.lastModified().toString(Qt::ISODateWithMs));
    const SaveItem item{SaveItem::Kind::video, source, date, {}};
    auto saving = saveWithProgress(ui, options.showProgress, item, QStringLiteral("Video"));
    const Saved saved = co_await std::move(saving);
    if (!saved.file) {
        if (options.showSnackBar && !saved.cancelled)
            showFailed(ui, QStringLiteral("Failed to save video: ") + saved.error, 4000);
        co_return false;
    }
    if (options.showSnackBar) showSaved(ui, QStringLiteral("Video saved to Downloads/velm"), std::nullopt);
    co_return true;
}

QCoro::Task<bool> saveDocument(Ui ui, QString source, QString fileName, Options options) {
    const SaveItem item{SaveItem::Kind::document, source, {}, fileName};
    auto saving = saveWithProgress(ui, options.showProgress, item, QStringLiteral("Document"));
    const Saved saved = co_await std::move(saving);
    if (!saved.file) {
        if (options.showSnackBar && !saved.cancelled)
            showFailed(ui, QStringLiteral("Failed to save document: ") + saved.error, 2000);
        co_return false;
    }
    if (options.showSnackBar)
        showSaved(ui, QStringLiteral("Document saved to Downloads/velm/") + QFileInfo(*saved.file).fileName(), *saved.file);
    co_return true;
}

QCoro::Task<bool> saveVoiceMessage(Ui ui, QString source, core::DateTime createdAt) {
    const Copy copy = [source, createdAt](const SavedMediaLocation::CopyProgress& step) {
        const voice_note_save::Outcome out = voice_note_save::saveToDownloads(source, createdAt, step);
        if (out.savedName.isEmpty()) throw std::runtime_error(out.notice.toStdString());
        return out.savedName;
    };
    try {
        auto copying = copyWithProgress(ui, true, copy);
        co_await std::move(copying);
    } catch (const SavedMediaLocation::SaveCancelled&) {
        co_return false;
    } catch (...) {
        // The reason is the notice itself ("Failed to save voice: …").
        showFailed(ui, core::currentExceptionText(), SnackBarHost::kDefaultDurationMs);
        co_return false;
    }
    showSaved(ui, QStringLiteral("Voice saved to Downloads/velm"), std::nullopt);
    co_return true;
}

}  // namespace velm::app::ChatMediaSaveHelper
