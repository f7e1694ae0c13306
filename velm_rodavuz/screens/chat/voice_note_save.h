#pragma once

#include "velm_rodavuz/services/saved_media_location.h"

#include <QString>

namespace velm::core {
class DateTime;
}

namespace velm::app::voice_note_save {

// What saving a voice note came to: the copy's file name (empty when nothing was saved) and
// the notice the user is shown.
struct Outcome {
    QString savedName;
    QString notice;
};

// Copies the local voice file into folder as "velm_voice_<time>" plus the file's extension
// (".m4a" when it has none), never replacing a file there; the source is left as it is.
// step is told how far the copy is; its false stops it (SaveCancelled is thrown).
Outcome saveInto(const QString& folder, const QString& source, const core::DateTime& createdAt,
                 const SavedMediaLocation::CopyProgress& step = {});

// The same into the user's Downloads/velm folder.
Outcome saveToDownloads(const QString& source, const core::DateTime& createdAt,
                        const SavedMediaLocation::CopyProgress& step = {});

}  // namespace velm::app::voice_note_save
