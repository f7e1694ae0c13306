/*
 * Saves an attachment of a calendar task as a new file in the downloads folder. downloadAttachment
 * checks the permission, turns the URL into an object path and waits for the bytes; only then does
 * it look for the folder and a free name, so a failed download leaves nothing on disk. Storage,
 * permission and folder are reached through three replaceable functions. A failure in these steps
 * is logged in downloadAttachment and thrown on to the caller.
 */
#include "velm_rodavuz/school/calendar_attachment_service.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_rodavuz/school/school_attachment_names.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <stdexcept>

namespace velm::app {

namespace {
const QString kTaskAttachmentsBucket = QStringLiteral("task_attachments");

[[noreturn]] void failDownload(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Writes into a new file only: a name taken meanwhile moves on to the next free one.
QString writeFreshFile(const QString& dir, const QString& name, const QByteArray& bytes) {
    // The free name is only a guess until the file is open: NewOnly refuses a name taken in
    // between, and the loop asks for another. If the open fails and no file is there, the cause
    // lies elsewhere and a retry would not help.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = uniqueDownloadPath(dir, name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFile::exists(path)) continue;
            failDownload(file.errorString());
        }
        // A short write, as on a full disk, must not leave a cut-off file behind. The error text
        // is read first because closing and removing can change it.
        if (file.write(bytes) != bytes.size()) {
            const QString error = file.errorString();
            file.close();
            file.remove();
            failDownload(error);
        }
        return path;
    }
    failDownload(QStringLiteral("No free file name for ") + name);
}
}  // namespace

CalendarAttachmentService::CalendarAttachmentService(Platform platform) : platform_(std::move(platform)) {
    // Each default fills only a function left empty, so a caller can replace one and keep the
    // others.
    if (!platform_.download)
        platform_.download = [](QString bucket, QString path, qint64 timeoutMs) {
            return supabase::SupabaseClient::instance().storage().download(bucket, path, timeoutMs);
        };
    if (!platform_.storagePermissionGranted) platform_.storagePermissionGranted = [] { return true; };
    if (!platform_.downloadsFolder)
        platform_.downloadsFolder = []() -> std::optional<QString> {
            const QString dir = platform::AppFolders::instance().downloads();
            if (dir.isEmpty()) return std::nullopt;
            return dir;
        };
}

QString CalendarAttachmentService::objectPathOf(const QString& url) {
    // For the path /x/task_attachments/7/my%20plan.pdf the segments are x, task_attachments, 7 and
    // "my plan.pdf"; at is 1 and the result is "7/my plan.pdf". A URL that ends at the bucket name
    // is refused.
    const QStringList segments = QUrl(url).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype at = segments.indexOf(kTaskAttachmentsBucket);
    if (at < 0 || at + 1 >= segments.size()) failDownload(QStringLiteral("Invalid attachment URL: ") + url);
    return segments.mid(at + 1).join(QLatin1Char('/'));
}

QCoro::Task<QString> CalendarAttachmentService::downloadAttachment(TaskAttachment attachment) const {
    // The copy lives in the coroutine, so nothing after the wait reads the service, which may be
    // gone by then.
    auto platform = platform_;
    try {
        Logger::info(QStringLiteral("📥 Starting download for attachment: ") + attachment.name);
        if (!platform.storagePermissionGranted()) failDownload(QStringLiteral("Storage permission denied"));
        const QString objectPath = objectPathOf(attachment.url);
        Logger::info(QStringLiteral("📁 Downloading from storage path: ") + objectPath);
        QByteArray bytes;
        bool timedOut = false;
        try {
            bytes = co_await platform.download(kTaskAttachmentsBucket, objectPath, kTimeoutMs);
        } catch (const supabase::TimeoutException&) {
            timedOut = true;
        }
        if (timedOut) failDownload(QStringLiteral("Attachment download timed out after 5 minutes"));
        Logger::info(QStringLiteral("📊 Downloaded %1 bytes").arg(bytes.size()));
        const std::optional<QString> dir = platform.downloadsFolder();
        if (!dir) failDownload(QStringLiteral("Could not access downloads directory"));
        if (!QDir().mkpath(*dir)) failDownload(QStringLiteral("Could not access downloads directory"));
        const QString path = writeFreshFile(*dir, attachment.name, bytes);
        Logger::info(QStringLiteral("✅ Attachment saved to: ") + path);
        co_return path;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error downloading attachment: ") + core::currentExceptionText());
        throw;
    }
}

}  // namespace velm::app
