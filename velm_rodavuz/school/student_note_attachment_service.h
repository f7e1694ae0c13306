#pragma once

#include "velm_rodavuz/school/student_note.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// What a screen lends an attachment download: its dialogs and snack bars, whether it is
// still shown, and how a saved file is opened (the desktop's default handler when empty).
struct AttachmentScreenContext {
    QPointer<DialogService> dialogs;
    QPointer<SnackBarHost> snackBars;
    std::function<bool()> mounted;
    // False (with why in message) when the file could not be opened.
    std::function<bool(const QString& path, QString* message)> open;
};

// Fetches student note attachments from the private bucket "student_note_attachments"
// through the backend client's storage, under the signed-in parent's token, and saves them
// in the user's Downloads folder without ever replacing a file there.
class StudentNoteAttachmentService {
public:
    static constexpr qint64 kTimeoutMs = 300'000;
    static const char* bucket() { return "student_note_attachments"; }

    // The object's path in the bucket: the url's path segments after the first one equal to
    // the bucket's name; none without that segment or with nothing after it.
    static std::optional<QString> storagePath(const QString& url);

    // The full path of the saved file; throws with the reason ("Invalid attachment URL: …",
    // "Attachment download timed out after 5 minutes", …).
    QCoro::Task<QString> downloadAttachment(StudentNoteAttachment attachment) const;
    // The bytes of an attachment, for the in-program image preview; throws as above.
    // onProgress hears the bytes received and expected (-1: not known) as they arrive.
    QCoro::Task<QByteArray> fetchAttachment(StudentNoteAttachment attachment,
                                            std::function<void(qint64, qint64)> onProgress = {}) const;
    // Downloads under a progress dialog and opens the file; reports every failure itself.
    QCoro::Task<> downloadAndOpenAttachment(AttachmentScreenContext context, StudentNoteAttachment attachment) const;

    // Whether the desktop would run the file instead of showing it (a program, a script, a
    // launcher); such a file is saved but never opened from here.
    static bool isLaunchable(const QString& path);
};

}  // namespace velm::app
