#pragma once

#include "core/date_time.h"
#include "velm_rodavuz/services/saved_media_location.h"

#include <QPointer>
#include <QString>

namespace velm::app {

class DialogService;
class SnackBarHost;

// The user-facing saves of a conversation's images, videos, documents and voice notes into
// Downloads/velm: a progress dialog while the copy runs and a notice with "Show in folder".
// Each answers true when the copy was made; none lets an error escape.
namespace ChatMediaSaveHelper {

// Where the dialog and the notices go; a view that has gone leaves them null.
struct Ui {
    QPointer<DialogService> dialogs;
    QPointer<SnackBarHost> snackBars;
};

// The modal progress dialog of a save, open while this lives (none without dialogs or when
// not wanted); it closes on every way out.
class BlockingProgress {
public:
    BlockingProgress(const Ui& ui, bool wanted);
    ~BlockingProgress();
    BlockingProgress(const BlockingProgress&) = delete;
    BlockingProgress& operator=(const BlockingProgress&) = delete;

private:
    QPointer<DialogService> dialogs_;
    int handle_ = -1;
};

struct Options {
    bool showBlockingDialog = true;
    bool showSnackBar = true;
};

// "velm_image_" + the message's time + ".jpg", byte for byte.
bool saveImage(const Ui& ui, const QString& source, const core::DateTime& date, Options options = {});
// Under the video's own name.
bool saveVideo(const Ui& ui, const QString& source, const core::DateTime& date, Options options = {});
// Under the document's sent name.
bool saveDocument(const Ui& ui, const QString& source, const QString& fileName, Options options = {});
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
bool saveVoiceMessage(const Ui& ui, const QString& source, const core::DateTime& createdAt);

}  // namespace ChatMediaSaveHelper
}  // namespace velm::app
