#pragma once

#include "core/date_time.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>

namespace velm::app {

// Where copies the user saves from the full-screen views go: the folder "velm" in the
// user's downloads folder, and how a copy is named there so that it never replaces a file.
namespace SavedMediaLocation {

// The folder, made when missing; throws std::runtime_error when it cannot be made.
QString ensureDesktopVelmDownloadDirectory();
// The file listing, one absolute path a line, the ".part" files of copies under way: one
// it still lists when no save of this program writes it was left by a program stopped
// during its copy, and is removed at the program's next start and at the next save.
QString unfinishedCopiesLedger();
// Removes those: the ".part" files the ledger lists that no save of this process writes. A
// ".part" file it does not list (another program's) is never touched. It touches files:
// the UI thread hands it to a worker.
void removeCopiesLeftUnfinished();

// Every copy is written under its name + ".part" and renamed to its name once complete, so
// a program stopped meanwhile leaves no partial file under a saved file's name.
// Told after each part of a copy: bytes copied of the source's size. Answering false stops
// the copy, which removes the partial file and throws SaveCancelled.
using CopyProgress = std::function<bool(qint64 copied, qint64 total)>;
class SaveCancelled : public std::runtime_error {
public:
    SaveCancelled() : std::runtime_error("the save was cancelled") {}
};

// The extension (with its dot) of the picture format the bytes begin with: ".jpg", ".png",
// ".gif", ".webp", ".bmp", ".heic"; ".jpg" when none is recognised.
QString sniffImageExtension(const QByteArray& bytes);

// Writes bytes into folder as base + extension, or base + "_2" + extension, "_3", ... when
// that name is taken: an existing file is never opened for writing. Answers the file name.
// Throws std::runtime_error when nothing could be written.
QString writeNewFile(const QString& folder, const QString& base, const QString& extension, const QByteArray& bytes);
// The same for a copy of a file.
QString copyToNewFile(const QString& folder, const QString& base, const QString& extension, const QString& source,
                      const CopyProgress& progress = {});

// "velm_image_2024-03-05_14-07-09" from the message's time (local).
QString imageBaseName(const core::DateTime& timestamp);
// "velm_voice_2024-03-05_14-07-09", the same for a voice note.
QString voiceBaseName(const core::DateTime& timestamp);

// The copy the information screens and the gallery keep: source copied under preferredName
// (trimmed; the source's own name when none), or name_1, name_2, ... when it is taken; the
// copy's modification time set to stampDate when given. Answers the new file's path.
// Throws std::runtime_error ("Source file not found: " + source, or why the copy failed).
QString saveIntoDesktopVelmDownloads(const QString& source, const std::optional<QString>& preferredName = std::nullopt,
                                     const std::optional<core::DateTime>& stampDate = std::nullopt,
                                     const CopyProgress& progress = {});
// A document under the last component of its sent name ("document" when that is blank, "."
// or ".."): report.pdf, report_1.pdf, report_1_2.pdf, ... Answers the new file's path.
QString saveDocumentIntoDesktopVelmDownloads(const QString& source, const QString& fileName,
                                             const CopyProgress& progress = {});
// The name a document is saved under before any collision suffix.
QString documentSaveName(const QString& fileName);
// "2024-03-07_09-05-02", from the fields as the value holds them.
QString fileNameStamp(const core::DateTime& date);

// Hands a folder to the desktop's default handler; false when nothing opened it.
using FolderOpener = std::function<bool(const QUrl& folder)>;
// Opens the save folder with its default handler. When that fails, the folder holding
// fallbackPath is tried: a saved file itself is never opened, since it may be received
// content that runs. Never fails.
void openDesktopVelmFolder(const std::optional<QString>& fallbackPath = std::nullopt, FolderOpener opener = {});

}  // namespace SavedMediaLocation
}  // namespace velm::app
