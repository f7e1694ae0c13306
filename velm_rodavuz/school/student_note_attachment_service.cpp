/*
 * Turns an attachment's url into an object path in the bucket, fetches the bytes through the
 * storage client and writes them to a new file in the Downloads folder. The calls are layered:
 * downloadAndOpenAttachment awaits downloadAttachment, which awaits fetchAttachment, which gets
 * its path from storagePath. The two inner layers fail by throwing; the outermost turns the
 * exception into a snack bar and a log line. The service holds no data, so whatever must outlast a
 * wait is kept in the coroutines' own parameters and locals.
 */
#include "velm_rodavuz/school/student_note_attachment_service.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_rodavuz/school/school_attachment_names.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

#include <stdexcept>

namespace velm::app {

namespace {

constexpr qint64 kAttachmentSnackMs = 3000;

[[noreturn]] void failAttachment(const QString& why) { throw std::runtime_error(why.toStdString()); }

// Writes bytes at a free name of folder with a create-only open, so a file that appeared
// meanwhile is never replaced.
QString writeNewDownload(const QString& folder, const QString& name, const QByteArray& bytes) {
    // uniqueDownloadPath only proposes a name, and another program may take it before the open.
    // Each round asks again, with a limit of 100 so that the loop must end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = uniqueDownloadPath(folder, name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // If the path exists now, the name was lost to someone else and the next round tries
            // another; if not, the open failed for another reason, such as missing rights, and a
            // retry would not help.
            if (QFileInfo::exists(path)) continue;
            failAttachment(out.errorString());
        }
        if (out.write(bytes) != bytes.size()) {
            // The error text is taken first, since close() clears it. The partial file is then
            // removed so that a failed write leaves no truncated document behind.
            const QString error = out.errorString();
            out.close();
            out.remove();
            failAttachment(error);
        }
        out.close();
        return path;
    }
    failAttachment(QStringLiteral("no free file name"));
}

// Fills message only when it returns false; the saved file stays in place either way.
bool openDownloadWithDesktop(const QString& path, QString* message) {
    if (StudentNoteAttachmentService::isLaunchable(path)) {
        *message = QStringLiteral("files that run are not opened from velm; it was saved to ") + path;
        return false;
    }
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return true;
    *message = QStringLiteral("no application opens this file; it was saved to ") + path;
    return false;
}

}  // namespace

std::optional<QString> StudentNoteAttachmentService::storagePath(const QString& url) {
    // The path is decoded before it is split: "/x/student_note_attachments/7/a%20b.pdf" gives "",
    // "x", the bucket, "7" and "a b.pdf", so at is 2 and the result is "7/a b.pdf". A query after
    // the path is not part of path() and drops out.
    const QStringList segments = QUrl(url).path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    const qsizetype at = segments.indexOf(QLatin1String(bucket()));
    if (at < 0) return std::nullopt;
    const QString path = segments.mid(at + 1).join(QLatin1Char('/'));
    if (path.isEmpty()) return std::nullopt;
    return path;
}

QCoro::Task<QByteArray> StudentNoteAttachmentService::fetchAttachment(StudentNoteAttachment attachment,
                                                                     std::function<void(qint64, qint64)> onProgress) const {
    const std::optional<QString> path = storagePath(attachment.url);
    if (!path) failAttachment(QStringLiteral("Invalid attachment URL: ") + attachment.url);
    Logger::info(QStringLiteral("📁 Downloading from storage path: ") + *path);
    const supabase::StorageClient storage = supabase::SupabaseClient::instance().storage();
    const QString bucketName = QString::fromLatin1(bucket());
    const QString objectPath = *path;
    QByteArray bytes;
    try {
        // kTimeoutMs is 300,000 ms, the 5 minutes named in the message below. Only the timeout
        // gets a text of its own; other exceptions from the storage client reach the caller
        // unchanged.
        bytes = co_await storage.download(bucketName, objectPath, kTimeoutMs, std::move(onProgress));
    } catch (const supabase::TimeoutException&) {
        failAttachment(QStringLiteral("Attachment download timed out after 5 minutes"));
    }
    Logger::info(QStringLiteral("📊 Downloaded %1 bytes").arg(bytes.size()));
    co_return bytes;
}

QCoro::Task<QString> StudentNoteAttachmentService::downloadAttachment(StudentNoteAttachment attachment) const {
    Logger::info(QStringLiteral("📥 Starting download for attachment: ") + attachment.name);
    try {
        // This desktop asks no storage permission: the Downloads folder is the user's own.
        const QByteArray bytes = co_await fetchAttachment(attachment);
        const QString folder = platform::AppFolders::instance().downloads();
        if (folder.isEmpty()) failAttachment(QStringLiteral("Could not access Downloads directory"));
        if (!QDir().mkpath(folder)) failAttachment(QStringLiteral("Could not access Downloads directory"));
        const QString saved = writeNewDownload(folder, attachment.name, bytes);
        Logger::info(QStringLiteral("✅ File saved to: ") + saved);
        co_return saved;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error downloading attachment: ") + core::currentExceptionText());
        throw;
    }
}

QCoro::Task<> StudentNoteAttachmentService::downloadAndOpenAttachment(AttachmentScreenContext context,
                                                                       StudentNoteAttachment attachment) const {
    // No mounted callback counts as a screen still shown. The lambda refers to context, which is a
    // by-value parameter in the coroutine frame and so outlasts the waits.
    const auto mounted = [&context]() { return !context.mounted || context.mounted(); };
    int progress = 0;
    if (context.dialogs) {
        DialogRequest request;
        request.dismissible = false;
        request.message = QStringLiteral("Downloading ") + safeAttachmentFileName(attachment.name) + QStringLiteral("...");
        progress = context.dialogs->showProgress(std::move(request));
    }
    // May run twice, after the download and again at the end; setting progress to 0 makes the
    // repeated call do nothing. The dialogs pointer is tested again because a QPointer turns null
    // when its object is destroyed during the wait.
    const auto closeProgress = [&]() {
        if (progress && context.dialogs) context.dialogs->closeProgress(progress);
        progress = 0;
    };
    try {
        // A copy in the coroutine frame, so the download does not depend on the caller's service
        // object living until the end.
        const StudentNoteAttachmentService self = *this;
        const QString path = co_await self.downloadAttachment(attachment);
        if (mounted()) closeProgress();
        QString message;
        // The file is opened even if the screen has gone meanwhile; only the snack bar needs a
        // screen that is still shown.
        const bool opened = context.open ? context.open(path, &message) : openDownloadWithDesktop(path, &message);
        if (!opened && mounted() && context.snackBars)
            context.snackBars->show(QStringLiteral("Could not open file: ") + message, kAttachmentSnackMs, SnackTone::Error);
    } catch (...) {
        // The text is read inside the handler, while the exception is still current. Nothing is
        // thrown on, so the awaiting caller sees a normal end.
        const QString error = core::currentExceptionText();
        if (mounted()) {
            closeProgress();
            if (context.snackBars)
                context.snackBars->show(QStringLiteral("Error downloading attachment: ") + error, kAttachmentSnackMs, SnackTone::Error);
        }
        Logger::error(QStringLiteral("❌ Error downloading and opening attachment: ") + error);
    }
    // A screen that went away leaves no progress dialog standing.
    closeProgress();
}

bool StudentNoteAttachmentService::isLaunchable(const QString& path) {
    static const QStringList kRunning{QStringLiteral("application/x-executable"),
                                      QStringLiteral("application/x-sharedlib"),
                                      QStringLiteral("application/x-pie-executable"),
                                      QStringLiteral("application/x-shellscript"),
                                      QStringLiteral("application/x-desktop"),
                                      QStringLiteral("application/x-ms-dos-executable"),
                                      QStringLiteral("application/x-msdownload"),
                                      QStringLiteral("application/vnd.microsoft.portable-executable"),
                                      QStringLiteral("application/x-msi"),
                                      QStringLiteral("application/x-java-archive"),
                                      QStringLiteral("application/vnd.appimage"),
                                      QStringLiteral("application/x-executable-script"),
                                      QStringLiteral("text/x-python"),
                                      QStringLiteral("text/x-python3"),
                                      QStringLiteral("application/x-perl"),
                                      QStringLiteral("application/x-ruby")};
    static const QStringList kRunningSuffixes{"exe", "com", "bat", "cmd", "msi", "scr", "ps1", "vbs", "sh", "bash",
                                              "run", "bin", "appimage", "desktop", "jar", "py", "pl", "rb", "elf"};
    // suffix() is the part after the last dot, so "report.pdf.EXE" is tested as "exe".
    if (kRunningSuffixes.contains(QFileInfo(path).suffix().toLower())) return true;
    // A program or a script by its first bytes, whatever its name says.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Four bytes cover the longest mark, the ELF one; "MZ" starts Windows programs and "#!"
        // scripts. The ELF literal is written in two pieces because \x would otherwise take the E
        // as a further hex digit.
        const QByteArray head = file.read(4);
        if (head.startsWith("\x7F" "ELF") || head.startsWith("MZ") || head.startsWith("#!")) return true;
    }
    QMimeDatabase db;
    // Both what the name says and what the bytes say: either is what a handler may follow.
    for (const QMimeType& type : {db.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                                  db.mimeTypeForFile(path, QMimeDatabase::MatchContent)}) {
        // inherits() also accepts a type derived from a listed one, so subtypes need no entry of
        // their own.
        for (const QString& running : kRunning)
            if (type.inherits(running)) return true;
    }
    return false;
}

}  // namespace velm::app
