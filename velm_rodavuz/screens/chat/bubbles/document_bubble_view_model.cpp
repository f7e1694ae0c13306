/*
 * Drives the row of one document message. The path, the shown name and the caption are derived
 * once, at construction; texts, colours and the overlay are worked out from them and the message
 * on each read. Wording and type choices come from document_bubble_rules, while the disk lookups,
 * dialogs, snack bars and transfers are started from here. Opening tries the file on the device,
 * then a download, then an offer that leads into saving. The offer and the save are coroutines
 * that may outlast the row, so they hold it by QPointer and don't touch it unchecked after a wait.
 */
#include "velm_rodavuz/screens/chat/bubbles/document_bubble_view_model.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/file_bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/document_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"
#include "velm_rodavuz/screens/chat/bubbles/media_download_failure_label.h"
#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"
#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/file_share.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/chat_media_save_helper.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace velm::app {

namespace {
namespace documentRules = document_bubble_rules;
const QString kTag = QStringLiteral("velm_chat");
const QString kWho = QStringLiteral("DOCUMENT BUBBLE");

// progress() compares with the text "upload", so a change of that name has to be made there too.
QString overlayName(documentRules::TileOverlay o) {
    switch (o) {
    case documentRules::TileOverlay::resend: return QStringLiteral("resend");
    case documentRules::TileOverlay::upload: return QStringLiteral("upload");
    case documentRules::TileOverlay::downloading: return QStringLiteral("downloading");
    case documentRules::TileOverlay::downloadButton: return QStringLiteral("downloadButton");
    case documentRules::TileOverlay::downloadFailed: return QStringLiteral("downloadFailed");
    case documentRules::TileOverlay::none: return QString();
    }
    // Reached only with a value outside the enum. The switch has no default, so a compiler can
    // point out an enumerator that has no name here.
    return QString();
}
}  // namespace

DocumentBubbleViewModel::DocumentBubbleViewModel(MediaItemInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
    // The order counts: whether the file is local and, without a sent name, what it is called are
    // both read from the resolved path.
    path_ = media_bubble_files::resolvedPath(in_.message.mediaPath);
    local_ = documentRules::isLocalFile(path_);
    displayName_ = documentRules::displayFilename(in_.message.originalFilename, path_);
    // Trimmed after the marker is taken out, so blanks left beside it don't make a caption.
    caption_ = chat::view_once_utils::stripViewOnceMarker(in_.message.content).trimmed();
}

DocumentBubbleViewModel::~DocumentBubbleViewModel() = default;

// Worked out anew on each call. The colours, the info line, the overlay, the player, the actions
// and open() all depend on it, so they change together.
bool DocumentBubbleViewModel::sending() const {
    return documentRules::isSendingState(in_.message.id, in_.message.status, in_.message.uploadStatus);
}

QColor DocumentBubbleViewModel::background() const {
    return file_bubble_style::background(in_.isMe, sending(), in_.dark, in_.background);
}

QColor DocumentBubbleViewModel::foreground() const {
    return file_bubble_style::foreground(in_.isMe, sending(), in_.dark, in_.foreground);
}

QString DocumentBubbleViewModel::statusMark() const { return file_bubble_style::timeRowMark(in_.isMe, in_.message.status); }

QString DocumentBubbleViewModel::typeIcon() const { return documentRules::fileTypeIcon(displayName_, in_.message.mediaMimeType); }

QColor DocumentBubbleViewModel::tileColor() const {
    return documentRules::fileTypeColor(displayName_, in_.message.mediaMimeType).value_or(withOpacity(foreground(), 0.7));
}

QString DocumentBubbleViewModel::typeAndSize() const {
    QString text = documentRules::fileTypeText(displayName_, in_.message.mediaMimeType);
    qint64 size = in_.message.mediaSize.value_or(0);
    // A message without a usable size takes it from the disk, for a local path only. A missing
    // file or a folder counts as 0, and the line is then the type alone; a PDF of 1536 bytes gives
    // "PDF · 1.5 KB".
    if (size <= 0 && local_) {
        const QFileInfo info(path_);
        size = info.isFile() ? info.size() : 0;
    }
    if (size > 0) text += QStringLiteral(" · ") + documentRules::formatDocumentBytes(size);
    return text;
}

// The upload text wins while the row is sending, and a download state is looked at only otherwise.
// A PDF of 1536 bytes at 0.4 of its download reads "PDF · 1.5 KB · Downloading 40%...".
QString DocumentBubbleViewModel::infoLine() const {
    const chat::Message& m = in_.message;
    QString status;
    if (sending()) status = documentRules::uploadStatusText(m.uploadStatus, m.status, m.uploadProgress);
    else if (m.downloadStatus)
        status = documentRules::downloadStatusText(m.downloadStatus, m.downloadProgress, mediaDownloadFailureTitle(m.downloadError));
    return status.isEmpty() ? typeAndSize() : typeAndSize() + QStringLiteral(" · ") + status;
}

QString DocumentBubbleViewModel::failureReason() const { return sendFailureReason(in_.message, in_.isMe); }

int DocumentBubbleViewModel::captionFontSize() const {
    // Tested first, so a caption that passes both tests gets 32 and not 24.
    if (chat::emoji_text::isSingleOrFewEmojis(caption_)) return 32;
    if (chat::emoji_text::isEmojiOnlyMessage(caption_)) return 24;
    return 16;
}

QString DocumentBubbleViewModel::overlay() const {
    return overlayName(documentRules::tileOverlay(in_.isMe, sending(), in_.message.uploadStatus, in_.message.downloadStatus));
}

// One number serves both directions: the upload's while the upload overlay is shown, else the
// download's, with 0 when there is none.
double DocumentBubbleViewModel::progress() const {
    if (overlay() == QLatin1String("upload")) return std::clamp(in_.message.uploadProgress, 0.0, 1.0);
    return std::clamp(in_.message.downloadProgress.value_or(0.0), 0.0, 1.0);
}

// local_ speaks for the path's text and not for the disk, so the player can be offered for a file
// that has since gone.
bool DocumentBubbleViewModel::inlinePlayer() const {
    return documentRules::isPlayableAudio(in_.message.mediaMimeType, displayName_) && local_ && !sending();
}

bool DocumentBubbleViewModel::showActions() const {
    // A message without a download state is unequal to "downloading" and keeps its actions, as a
    // local file may never have been downloaded.
    return !sending() && in_.message.downloadStatus != QStringLiteral("downloading") && local_;
}

void DocumentBubbleViewModel::notice(const QString& text, qint64 ms, SnackTone tone) const {
    if (in_.snackBars) in_.snackBars->show(text, ms, tone);
}

// A local path is given back without a look at the disk, and any other is looked up in the cache
// by message id and safe name. The answer may be empty or name a missing file, so open() and
// saveCopy() test it.
QString DocumentBubbleViewModel::sourceFile() const {
    if (local_) return path_;
    return media_bubble_files::cachedDocument(in_.message.id, documentRules::safeSaveName(displayName_));
}

void DocumentBubbleViewModel::open() {
    if (sending()) return;
    const QString file = sourceFile();
    const bool exists = !file.isEmpty() && QFileInfo(file).isFile();
    Logger::info(QStringLiteral("📄 DOCUMENT BUBBLE: Opening ") + in_.message.id);
    // A missing handler or a false answer from it is not the end: the way goes on to the offer to
    // save.
    if (exists && in_.openFile && in_.openFile(QUrl::fromLocalFile(file))) return;
    // A tap while the download already runs does nothing more.
    if (!exists && !local_) {
        // Not on this device yet: the download brings it.
        if (in_.message.downloadStatus != QStringLiteral("downloading")) retryDownload();
        return;
    }
    if (in_.dialogs) {
        // The dialog can stay open longer than the row lives, so the coroutine gets QPointers by
        // value, which are kept in its frame, and not a bare "this".
        core::start(offerSave(QPointer<DocumentBubbleViewModel>(this), in_.dialogs), QStringLiteral("document.offerSave"));
        return;
    }
    // Without a dialog service the question can't be asked, so a notice points to Save instead.
    notice(QStringLiteral("This document type cannot be opened directly. Use Save to keep a copy in Downloads/velm."), 3000,
           SnackTone::Plain);
}

QCoro::Task<> DocumentBubbleViewModel::offerSave(QPointer<DocumentBubbleViewModel> self, QPointer<DialogService> dialogs) {
    if (!dialogs) co_return;
    DialogRequest ask;
    ask.title = QStringLiteral("Open Document");
    ask.message = QStringLiteral("This document type cannot be opened directly. Would you like to save it to your Downloads folder?");
    ask.actions = {QStringLiteral("Cancel"), QStringLiteral("Save")};
    // A closed dialog that gives no answer is treated like "Cancel", since an empty optional is
    // unequal to "Save".
    const std::optional<QString> answer = co_await dialogs->ask(std::move(ask));
    // The row may have been rebuilt while the question was open.
    if (!self || answer != QStringLiteral("Save")) co_return;
    self->save();
}

// True only when the file was handed over. A path that isn't local gives false without a notice;
// the other two failures show one.
bool DocumentBubbleViewModel::share() {
    if (!local_) return false;
    if (!QFileInfo(path_).isFile()) {
        notice(QStringLiteral("File not found"), 4000, SnackTone::Error);
        return false;
    }
    if (!FileShare::shareFile(path_)) {
        notice(QStringLiteral("Failed to share: the file could not be handed over"), 4000, SnackTone::Error);
        return false;
    }
    return true;
}

void DocumentBubbleViewModel::forward() {
    if (in_.forwardMessage) in_.forwardMessage();
}

// The path that saveCopy answers is not used here, as it reports its own outcome in snack bars.
void DocumentBubbleViewModel::save() {
    core::start(QStringLiteral("document save"), [this] { return saveCopy(QPointer<DocumentBubbleViewModel>(this)); });
}

// Answers the full path of the copy, or an empty text when it failed or was cancelled. Everything
// needed from the view model is read before the wait; after it only locals are used, so a save
// carries on and reports even when the row has been rebuilt meanwhile.
QCoro::Task<QString> DocumentBubbleViewModel::saveCopy(QPointer<DocumentBubbleViewModel> self) {
    if (!self) co_return QString();
    const QString id = self->in_.message.id;
    Logger::info(QStringLiteral("DOCSAVE_DEBUG: Save pressed for ") + id, kTag);
    if (self->path_.isEmpty()) {
        self->notice(QStringLiteral("Failed to save document: Exception: No document path available"), 3000, SnackTone::Error);
        co_return QString();
    }
    const QString source = self->sourceFile();
    if (source.isEmpty() && !self->local_) {
        self->notice(QStringLiteral("Failed to save document: Exception: Could not access document cache"), 3000,
                     SnackTone::Error);
        co_return QString();
    }
    const QString name = documentRules::safeSaveName(self->displayName_);
    // The copy gets the time the message was created as its modification time, not the moment of
    // saving.
    const QDateTime stamp = self->in_.message.createdAt.toQDateTime();
    // Kept apart from the view model so the result can still be shown once the row is gone; it
    // turns null if the host itself goes, hence the tests below.
    const QPointer<SnackBarHost> snacks = self->in_.snackBars;
    // The copy and its file time, on the worker; answers the saved file's full path.
    const ChatMediaSaveHelper::Copy copy = [source, name, stamp](const SavedMediaLocation::CopyProgress& step) {
        // The captures are copies, so the worker doesn't reach into the view model.
        if (!QFileInfo(source).isFile()) throw std::runtime_error("the document is not on this device");
        const QString folder = SavedMediaLocation::ensureDesktopVelmDownloadDirectory();
        const QFileInfo parts(name);
        const QString suffix = parts.suffix();
        // Splits at the last dot: "report.tar.gz" gives ".gz" and the base "report.tar". A name
        // without a suffix, such as "README", stays whole as the base.
        const QString extension = suffix.isEmpty() || parts.completeBaseName().isEmpty() ? QString() : QLatin1Char('.') + suffix;
        const QString base = extension.isEmpty() ? name : name.chopped(extension.size());
        // Tested before anything is written, so a refused name leaves no file behind.
        if (!chat::received_media_files::pathInside(folder, name)) throw std::runtime_error("unsafe document name");
        const QString saved = SavedMediaLocation::copyToNewFile(folder, base, extension, source, step);
        // The name that came back is tested, not the one asked for, and this gives the full path
        // to answer with.
        const std::optional<QString> target = chat::received_media_files::pathInside(folder, saved);
        if (!target) throw std::runtime_error("unsafe document name");
        QFile written(*target);
        // The time can only be set on an open file. ReadWrite keeps the content, where WriteOnly
        // alone would empty the fresh copy. A failure is only logged, as the document itself is
        // already saved.
        if (!written.open(QIODevice::ReadWrite) || !written.setFileTime(stamp, QFileDevice::FileModificationTime))
            Logger::info(QStringLiteral("DOCSAVE_DEBUG: could not set the file time of ") + saved, kTag);
        return *target;
    };
    QString target;
    try {
        const ChatMediaSaveHelper::Ui ui{self->in_.dialogs, snacks};
        auto copying = ChatMediaSaveHelper::copyWithProgress(ui, true, copy);
        target = co_await std::move(copying);
    } catch (const SavedMediaLocation::SaveCancelled&) {
        // A cancelled save is no error: it is logged and shows no snack bar.
        Logger::info(QStringLiteral("DOCSAVE_DEBUG: cancelled"), kTag);
        co_return QString();
    } catch (...) {
        Logger::error(QStringLiteral("DOCSAVE_DEBUG: ERROR: ") + core::currentExceptionText(), kTag);
        if (snacks) snacks->show(QStringLiteral("Failed to save document"), 2000, SnackTone::Error);
        co_return QString();
    }
    // Taken from the file written, so the snack bar names the one that is really in the folder.
    const QString saved = QFileInfo(target).fileName();
    Logger::info(QStringLiteral("DOCSAVE_DEBUG: Saved: ") + saved, kTag);
    // The action holds its own copy of the path, because it can be pressed after this coroutine
    // has ended.
    if (snacks)
        snacks->showWithAction(
            QStringLiteral("Document saved to Downloads/velm/") + saved, QStringLiteral("Show in folder"),
            [file = target]() { SavedMediaLocation::openDesktopVelmFolder(file); }, SnackTone::Success,
            SnackBarHost::kDefaultDurationMs);
    co_return target;
}

void DocumentBubbleViewModel::retryDownload() { media_transfer_actions::startDownload(kWho, in_.message.id, true); }
void DocumentBubbleViewModel::cancelDownload() { media_transfer_actions::cancelDownload(kWho, in_.message.id); }
void DocumentBubbleViewModel::cancelUpload() { media_transfer_actions::cancelUpload(kWho, in_.message.id); }

// The path stays empty for a document that isn't local, and the file name is the sent one, without
// the fallback to the path or "Document" that displayName_ has. resend() reads both as signs of
// whether it can go ahead.
MediaSendRequest DocumentBubbleViewModel::sendRequest() const {
    MediaSendRequest r;
    r.kind = MediaSendRequest::Kind::document;
    r.messageId = in_.message.id;
    r.content = caption_;
    r.conversationId = in_.message.conversationId;
    r.path = local_ ? path_ : QString();
    r.fileName = in_.message.originalFilename.value_or(QString());
    r.mimeType = in_.message.mediaMimeType.value_or(QString());
    return r;
}

void DocumentBubbleViewModel::retryUpload() {
    core::start(MediaResend::retryFromBeginning(sendRequest()), QStringLiteral("document.retryUpload"));
}

void DocumentBubbleViewModel::resend() {
    const MediaSendRequest r = sendRequest();
    // Without a local file or a sent name there is nothing to send again, and the call ends
    // without a notice.
    if (r.path.isEmpty() || r.fileName.isEmpty()) return;
    // Read from the message status, not from the upload state, and passed on beside
    // in_.reencryptInPlace; how the resend is then done is left to resendFromChip.
    const bool decryptionFailed = in_.message.status == QLatin1String("decryption_failed");
    core::start(MediaResend::resendFromChip(r, decryptionFailed, in_.reencryptInPlace), QStringLiteral("document.resend"));
}

}  // namespace velm::app
