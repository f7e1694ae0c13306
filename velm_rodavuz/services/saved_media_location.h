#pragma once

#include "core/date_time.h"

#include <QByteArray>
#include <QString>

namespace velm::app {

// Where copies the user saves from the full-screen views go: the folder "velm" in the
// user's downloads folder, and how a copy is named there so that it never replaces a file.
namespace SavedMediaLocation {

// The folder, made when missing; throws std::runtime_error when it cannot be made.
QString ensureDesktopVelmDownloadDirectory();

// The extension (with its dot) of the picture format the bytes begin with: ".jpg", ".png",
// ".gif", ".webp", ".bmp", ".heic"; ".jpg" when none is recognised.
QString sniffImageExtension(const QByteArray& bytes);

// Writes bytes into folder as base + extension, or base + "_2" + extension, "_3", ... when
// that name is taken: an existing file is never opened for writing. Answers the file name.
// Throws std::runtime_error when nothing could be written.
QString writeNewFile(const QString& folder, const QString& base, const QString& extension, const QByteArray& bytes);
// The same for a copy of a file.
QString copyToNewFile(const QString& folder, const QString& base, const QString& extension, const QString& source);

// "velm_image_2024-03-05_14-07-09" from the message's time (local).
QString imageBaseName(const core::DateTime& timestamp);
// "velm_voice_2024-03-05_14-07-09", the same for a voice note.
QString voiceBaseName(const core::DateTime& timestamp);

}  // namespace SavedMediaLocation
}  // namespace velm::app
