#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velm::app {

// The notes chat keeps its own copy of every file it is given, so a note does not depend on
// the file the user picked: one folder per kind under the application-support folder, a
// fresh UUID as the name, the source's extension kept as it is written.
namespace note_to_self_media {

struct Copy {
    QString relativePath;  // folder + "/" + UUID + extension
    qint64 size = 0;
};

// "cached_images", "cached_videos", "cached_documents" or "cached_voices" by the
// message type ("sticker" shares the images' folder).
QString folderFor(const QString& messageType);
// The part of the path from its last "." when that "." follows the last "/"; else "".
QString extensionOf(const QString& path);
// Copies the source (which stays) into supportFolder/folder; throws std::runtime_error
// and leaves nothing behind when it cannot.
Copy persist(const QString& source, const QString& folder, const QString& supportFolder);
// Removes a copy persist made, after a note that was not stored.
void discard(const Copy& copy, const QString& supportFolder);
// A stored waveform text as samples: a JSON list of numbers, or numbers between commas
// (empty pieces skipped); none for no text or one that is neither.
std::optional<QList<double>> parseWaveformString(const std::optional<QString>& text);

}  // namespace note_to_self_media

}  // namespace velm::app
