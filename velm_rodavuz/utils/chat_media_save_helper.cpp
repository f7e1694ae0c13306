#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/voice_note_save.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>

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

BlockingProgress::BlockingProgress(const Ui& ui, bool wanted) : dialogs_(ui.dialogs) {
    if (wanted && dialogs_) handle_ = dialogs_->showProgress({QString(), QString(), {}, false, QStringLiteral("progress")});
}

BlockingProgress::~BlockingProgress() {
    if (handle_ >= 0 && dialogs_) dialogs_->closeProgress(handle_);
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

bool saveImage(const Ui& ui, const QString& source, const core::DateTime& date, Options options) {
    try {
        const BlockingProgress progress(ui, options.showBlockingDialog);
        copyItem({SaveItem::Kind::image, source, date, {}});
    } catch (...) {
        Logger::error(QStringLiteral("Image save failed: ") + core::currentExceptionText());
        if (options.showSnackBar) showFailed(ui, QStringLiteral("Failed to save image"), 4000);
        return false;
    }
    if (options.showSnackBar) showSaved(ui, QStringLiteral("Image saved to Downloads/velm"), std::nullopt);
    return true;
}

bool saveVideo(const Ui& ui, const QString& source, const core::DateTime& date, Options options) {
    try {
        const BlockingProgress progress(ui, options.showBlockingDialog);
        const QFileInfo info(source);
        Logger::info(QStringLiteral("SAVE_DIAG[video]: enter src=") + source + QStringLiteral(" exists=") +
                     (info.isFile() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" len=") +
                     QString::number(info.isFile() ? info.size() : -1) + QStringLiteral(" msgDate=") + date.toIso8601String());
        if (!info.isFile()) throw std::runtime_error("Video file not found");
        Logger::info(QStringLiteral("SAVE_DIAG[video]: now=") + core::DateTime::now().toIso8601String() +
                     QStringLiteral(" srcMtime=") + info.lastModified().toString(Qt::ISODateWithMs));
        copyItem({SaveItem::Kind::video, source, date, {}});
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Video save failed: ") + error);
        if (options.showSnackBar) showFailed(ui, QStringLiteral("Failed to save video: ") + error, 4000);
        return false;
    }
    if (options.showSnackBar) showSaved(ui, QStringLiteral("Video saved to Downloads/velm"), std::nullopt);
    return true;
}

bool saveDocument(const Ui& ui, const QString& source, const QString& fileName, Options options) {
    QString saved;
    try {
        const BlockingProgress progress(ui, options.showBlockingDialog);
        saved = copyItem({SaveItem::Kind::document, source, {}, fileName});
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Document save failed: ") + error);
        if (options.showSnackBar) showFailed(ui, QStringLiteral("Failed to save document: ") + error, 2000);
        return false;
    }
    if (options.showSnackBar)
        showSaved(ui, QStringLiteral("Document saved to Downloads/velm/") + QFileInfo(saved).fileName(), saved);
    return true;
}

bool saveVoiceMessage(const Ui& ui, const QString& source, const core::DateTime& createdAt) {
    voice_note_save::Outcome saved;
    {
        const BlockingProgress progress(ui, true);
        saved = voice_note_save::saveToDownloads(source, createdAt);
    }
    if (saved.savedName.isEmpty()) {
        showFailed(ui, saved.notice, SnackBarHost::kDefaultDurationMs);
        return false;
    }
    showSaved(ui, saved.notice, std::nullopt);
    return true;
}

}  // namespace velm::app::ChatMediaSaveHelper
