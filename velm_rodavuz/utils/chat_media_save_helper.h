#pragma once

#include "core/date_time.h"
#include "velm_rodavuz/services/saved_media_location.h"

#include <QPointer>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// The user-facing saves of a conversation's images, videos, documents and voice notes into
// Downloads/velm: a progress dialog while the copy runs and a notice with "Show in folder".
// The copies run on a worker (copyWithProgress); each answers true when the copy was made;
// none lets an error escape.
namespace ChatMediaSaveHelper {

// Where the dialog and the notices go; a view that has gone leaves them null.
struct Ui {
    QPointer<DialogService> dialogs;
    QPointer<SnackBarHost> snackBars;
};

// A save's copy, on a worker: told after each part how far it is (answering false stops it).
// Answers the saved file; throws why there is none.
using Copy = std::function<QString(const SavedMediaLocation::CopyProgress& step)>;

// Runs copy on a worker through a ".part" file while the "Saving…" dialog (when wanted and
// there are dialogs) counts the percentage and offers "Cancel"; the window stays live.
// Answers the saved file; throws why there is none (SavedMediaLocation::SaveCancelled when
// the user stopped it, its partial file removed).
QCoro::Task<QString> copyWithProgress(Ui ui, bool dialog, Copy copy);

struct Options {
    bool showProgress = true;
    bool showSnackBar = true;
};

// "velm_image_" + the message's time + ".jpg", byte for byte.
QCoro::Task<bool> saveImage(Ui ui, QString source, core::DateTime date, Options options = {});
// Under the video's own name.
QCoro::Task<bool> saveVideo(Ui ui, QString source, core::DateTime date, Options options = {});
// Under the document's sent name.
QCoro::Task<bool> saveDocument(Ui ui, QString source, QString fileName, Options options = {});
// One image, video or document to copy, named as the saves above name it.
struct SaveItem {
    enum class Kind { image, video, document };
    Kind kind = Kind::image;
    QString source;
    core::DateTime date;  // the message's time
    QString fileName;     // a document's sent name
};
// The copy alone, for a worker thread: no dialog, notice or log line. Answers the saved
// file's path; throws why it failed (SavedMediaLocation::SaveCancelled when progress
// stopped it).
QString copyItem(const SaveItem& item, const SavedMediaLocation::CopyProgress& progress = {});

// "velm_voice_" + the message's time + the file's extension (".m4a" without one).
QCoro::Task<bool> saveVoiceMessage(Ui ui, QString source, core::DateTime createdAt);

}  // namespace ChatMediaSaveHelper
}  // namespace velm::app
