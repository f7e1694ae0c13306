#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

struct TaskAttachment;

// Fetches a calendar task's attachment from the backend's "task_attachments" bucket into
// the user's downloads folder, under a safe name that no file there holds yet.
class CalendarAttachmentService {
public:
    static constexpr qint64 kTimeoutMs = 300'000;

    // The platform's part; the defaults are the backend client's storage, the desktop's
    // answer to the storage permission (there is none to ask: granted) and its downloads
    // folder.
    struct Platform {
        std::function<QCoro::Task<QByteArray>(QString bucket, QString path, qint64 timeoutMs)> download;
        std::function<bool()> storagePermissionGranted;
        std::function<std::optional<QString>()> downloadsFolder;
    };

    explicit CalendarAttachmentService(Platform platform = {});

    // The full path of the file written. Throws std::runtime_error with the message the
    // user sees, or what the storage or the file system refused.
    QCoro::Task<QString> downloadAttachment(TaskAttachment attachment) const;

    // The object's path after the first "task_attachments" segment of the URL's decoded
    // path; throws "Invalid attachment URL: " + url when there is none.
    static QString objectPathOf(const QString& url);

private:
    Platform platform_;
};

}  // namespace velm::app
