/*
 * Shows one child's notes and handles their attachments. The notes subscription drives the state,
 * the error and the rows, while the enrolments only supply the group name. An attachment that is
 * an image is fetched, decoded on a worker as a check and written to a temporary file whose URL
 * the view shows; other kinds go to the attachment service. Each preview request carries a
 * generation number, and it gives up after an await if that number is no longer current, the
 * preview was closed or the screen is gone.
 */
#include "velm_rodavuz/screens/students/student_notes_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/school/school_attachment_names.h"
#include "velm_rodavuz/school/student_note_attachment_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>
#include <QVariantMap>

#include <algorithm>
#include <functional>

namespace velm::app {

StudentNotesScreen::StudentNotesScreen(StudentScreensHost host, QString studentExternalId, QString studentName,
                                       QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      studentExternalId_(std::move(studentExternalId)),
      studentName_(std::move(studentName)) {
    // The provider is keyed by the student id, so retry() and runRefresh() must pass the same id
    // to reach this subscription's data.
    notes_ = host_.scope->listen(studentNotesForStudentProvider(studentExternalId_));
    students_ = host_.scope->listen(studentListProvider);
    notes_.onChange([this]() { update(); });
    students_.onChange([this]() { update(); });
    update();
}

StudentNotesScreen::~StudentNotesScreen() { screen_.close(); }

void StudentNotesScreen::update() {
    const QString error = errorText();
    // errorText() is non-empty only when the notes have failed, so error() can be read here.
    if (!error.isEmpty() && error != loggedError_)
        Logger::error(QStringLiteral("Error loading notes: ") + notes_.value().error());
    loggedError_ = error;
    Q_EMIT changed();
}

// The first entry with this student's id decides, even if its group is missing; a child enrolled
// twice shows the first group. An enrolment failure leaves the name empty and does not affect
// state().
QString StudentNotesScreen::groupName() const {
    const auto students = students_.value();
    if (!students.hasValue()) return {};
    for (const EnrollmentEntry& entry : students.value()) {
        if (entry.value(QLatin1String("student_external_id")).toString() != studentExternalId_) continue;
        const QJsonValue group = entry.value(QLatin1String("group_name"));
        return group.isString() ? group.toString() : QString();
    }
    return {};
}

QString StudentNotesScreen::state() const {
    const auto notes = notes_.value();
    if (notes.isLoading()) return QStringLiteral("loading");
    if (notes.hasError()) return QStringLiteral("error");
    return notes.value().empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString StudentNotesScreen::errorText() const {
    const auto notes = notes_.value();
    return notes.hasError() ? QStringLiteral("Error: ") + notes.error() : QString();
}

QString StudentNotesScreen::noteTimeText(const core::DateTime& stored) {
    // A time stored with a zone is shown at its local hour, as the calendar's are.
    const core::DateTime time = stored.toLocal();
    // Pads with zeros: day 7, month 3, year 2025 at 9:05 reads "07/03/2025 09:05".
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return two(time.day()) + QLatin1Char('/') + two(time.month()) + QLatin1Char('/') +
           QStringLiteral("%1").arg(time.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') + two(time.hour()) +
           QLatin1Char(':') + two(time.minute());
}

QString StudentNotesScreen::attachmentIcon(const StudentNoteAttachment& a) {
    if (a.isImage()) return QStringLiteral("image");
    if (a.isPdf()) return QStringLiteral("pdf");
    if (a.isDocument()) return QStringLiteral("document");
    return QStringLiteral("file");
}

// The lists keep the order of the stored vectors. The view sends back positions in them, and
// attachmentAt() resolves those against the same vectors, so sorting or filtering here would open
// the wrong attachment.
QVariantList StudentNotesScreen::notes() const {
    const auto notes = notes_.value();
    if (!notes.hasValue()) return {};
    QVariantList out;
    for (const StudentNote& note : notes.value()) {
        QVariantList attachments;
        // A note without an attachment list gets an empty one, so the view always finds the key.
        for (const StudentNoteAttachment& a : note.attachments.value_or(std::vector<StudentNoteAttachment>{})) {
            attachments << QVariantMap{{"name", a.name},
                                       {"detail", a.formattedFileSize() + QStringLiteral(" • ") + a.type},
                                       {"icon", attachmentIcon(a)},
                                       {"image", a.isImage()}};
        }
        out << QVariantMap{{"text", note.note},
                           {"time", noteTimeText(note.createdAt)},
                           {"author", note.createdBy.value_or(QString())},
                           {"attachments", attachments}};
    }
    return out;
}

void StudentNotesScreen::retry() { host_.scope->invalidate(studentNotesForStudentProvider(studentExternalId_)); }

void StudentNotesScreen::refresh() { core::start(runRefresh(), QStringLiteral("student notes refresh")); }

QCoro::Task<> StudentNotesScreen::runRefresh() {
    if (refreshing_) co_return;
    refreshing_ = true;
    Q_EMIT changed();
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<StudentNotesScreen> self(this);
    const StudentScreensHost host = host_;
    const QString student = studentExternalId_;
    try {
        // Sync first, then the pause, then the invalidation, so that the reload comes after the
        // sync has ended.
        co_await runStudentSync(host.triggerSync);
        co_await core::sleep(kSettleMs);
        if (!guard.alive() || !self) co_return;
        host.scope->invalidate(studentNotesForStudentProvider(student));
        // The student list counts its notes from this provider, so it is invalidated too and the
        // counts follow.
        host.scope->invalidate(allStudentNotesProvider);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error refreshing student notes: ") + error);
        if (guard.alive() && self && host.snackBars)
            host.snackBars().show(QStringLiteral("Error refreshing: ") + error, kSnackMs, SnackTone::Error);
    }
    if (!guard.alive() || !self) co_return;
    refreshing_ = false;
    Q_EMIT changed();
}

// Returns a copy, so the caller can hold it across awaits while a reload replaces the notes. With
// two notes, note indexes 0 and 1 are accepted and 2 gives nullopt, as does a note without
// attachments.
std::optional<StudentNoteAttachment> StudentNotesScreen::attachmentAt(int noteIndex, int attachmentIndex) const {
    const auto notes = notes_.value();
    if (!notes.hasValue() || noteIndex < 0 || size_t(noteIndex) >= notes.value().size()) return std::nullopt;
    const auto& attachments = notes.value()[size_t(noteIndex)].attachments;
    if (!attachments || attachmentIndex < 0 || size_t(attachmentIndex) >= attachments->size()) return std::nullopt;
    return (*attachments)[size_t(attachmentIndex)];
}

void StudentNotesScreen::openAttachment(int noteIndex, int attachmentIndex) {
    core::start(handleAttachment(noteIndex, attachmentIndex), QStringLiteral("student note attachment"));
}

QCoro::Task<> StudentNotesScreen::handleAttachment(int noteIndex, int attachmentIndex) {
    const std::optional<StudentNoteAttachment> attachment = attachmentAt(noteIndex, attachmentIndex);
    if (!attachment) co_return;
    const ScreenScope::Guard guard = screen_.guard();
    const StudentScreensHost host = host_;
    try {
        if (attachment->isImage()) {
            // The preview opens in its loading state before the fetch starts, with the last
            // picture, failure and progress cleared, so nothing of an earlier request shows
            // through.
            previewOpen_ = true;
            previewLoading_ = true;
            previewFailed_ = false;
            previewSource_ = QUrl();
            previewProgress_ = -1;
            Q_EMIT previewChanged();
            // Marks this request. A second picture raises the number, and the loadPreview() still
            // running for the first sees the mismatch and drops its result.
            const int generation = ++previewGeneration_;
            co_await loadPreview(*attachment, generation);
            co_return;
        }
        AttachmentScreenContext context;
        if (host.dialogs) context.dialogs = &host.dialogs();
        if (host.snackBars) context.snackBars = &host.snackBars();
        // Captures the guard and not the screen, so the service can ask this even after the screen
        // has been destroyed.
        context.mounted = [guard]() { return guard.alive(); };
        context.open = host.openFile;
        // Holding the shared pointer in the frame keeps the service alive until the download ends.
        const std::shared_ptr<StudentNoteAttachmentService> service = host.scope->read(studentNoteAttachmentServiceProvider);
        co_await service->downloadAndOpenAttachment(std::move(context), *attachment);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error handling attachment: ") + error);
        if (guard.alive() && host.snackBars)
            host.snackBars().show(QStringLiteral("Error: ") + error, kSnackMs, SnackTone::Error);
    }
}

QCoro::Task<> StudentNotesScreen::loadPreview(StudentNoteAttachment attachment, int generation) {
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<StudentNotesScreen> self(this);
    const std::shared_ptr<StudentNoteAttachmentService> service = host_.scope->read(studentNoteAttachmentServiceProvider);
    // Heard on this thread as the answer arrives; a closed screen or a newer picture hears nothing.
    const std::function<void(qint64, qint64)> progressed = [self, generation](qint64 received, qint64 total) {
        if (!self || generation != self->previewGeneration_ || !self->previewLoading_) return;
        // 250 of 1000 bytes gives 0.25. A total of zero or less means the size is unknown and
        // gives -1, and the clamp keeps the share at 1 if more arrives than was announced.
        const double share = total > 0 ? std::clamp(double(received) / double(total), 0.0, 1.0) : -1.0;
        // A download of unknown size stays at -1, so its chunks do not each emit a signal.
        if (share == self->previewProgress_) return;
        self->previewProgress_ = share;
        Q_EMIT self->previewChanged();
    };
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await service->fetchAttachment(attachment, progressed);
    } catch (...) {
        // Caught here and not passed on, so a failed fetch shows in the preview rather than as a
        // snack bar: bytes stays empty, decodes stays false and the failed branch below is taken.
        Logger::warning(QStringLiteral("⚠️ Image preview failed: ") + core::currentExceptionText());
    }
    // Closed, or another picture asked for meanwhile.
    if (!guard.alive() || !self || generation != previewGeneration_ || !previewOpen_) co_return;
    // Only bytes that decode as a picture are shown (a whole decode: on a worker); the copy
    // is a file of the screen's own.
    bool decodes = false;
    if (bytes) {
        // The lambda owns its own handle on the bytes, so the worker touches neither the screen
        // nor this frame's variables.
        auto decoding = [data = *bytes]() { return !QImage::fromData(data).isNull(); };
        decodes = co_await core::runOnWorker(std::move(decoding));
        // Decoding was another suspension, so the screen, the generation and the open flag must
        // all be tested again before a member is written.
        if (!guard.alive() || !self || generation != previewGeneration_ || !previewOpen_) co_return;
    }
    // Only the current request gets this far, so these resets cannot disturb a newer picture.
    previewLoading_ = false;
    previewProgress_ = -1;
    if (!decodes) {
        previewFailed_ = true;
        Q_EMIT previewChanged();
        co_return;
    }
    // Made for the first picture that decodes and reused by later ones.
    if (!previewDir_) {
        const QString temporary = chat::MediaPathResolver::cachePath();
        previewDir_ = std::make_unique<QTemporaryDir>(temporary + QStringLiteral("/student-preview-XXXXXX"));
    }
    // Generation 3 writes "preview-3", so each request has its own file and its own URL.
    QFile copy(QDir(previewDir_->path()).filePath(QStringLiteral("preview-%1").arg(generation)));
    // The checks run left to right and stop at the first failure: the directory must exist and the
    // file must be made private before it is opened and filled. A short write also counts as
    // failure, so a truncated picture is not shown.
    if (!previewDir_->isValid() || !platform::ensurePrivateFile(copy.fileName()) || !copy.open(QIODevice::WriteOnly) || copy.write(*bytes) != bytes->size()) {
        previewFailed_ = true;
        Q_EMIT previewChanged();
        co_return;
    }
    // Closing flushes the buffered bytes, so the file is complete before its URL is published.
    copy.close();
    previewSource_ = QUrl::fromLocalFile(copy.fileName());
    Q_EMIT previewChanged();
}

void StudentNotesScreen::closePreview() {
    previewOpen_ = false;
    previewLoading_ = false;
    previewProgress_ = -1;
    previewFailed_ = false;
    previewSource_ = QUrl();
    // Orphans a load still in progress. Without this, closing and quickly opening another picture
    // would rest on the open flag alone, which is true again by then.
    ++previewGeneration_;
    Q_EMIT previewChanged();
}

}  // namespace velm::app
