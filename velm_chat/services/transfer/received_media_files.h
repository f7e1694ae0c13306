#pragma once

#include <QString>

#include <optional>

namespace velm::chat::received_media_files {

// Where a received file of one message lands, under the application-support folder.
struct Destination {
    QString folder;  // "cached_images", …
    QString name;
};

inline constexpr int kMaxDocumentNameChars = 120;

// A single step of a path: not empty, not "." or "..", no "..", no separator and no
// control character.
bool isPlainName(const QString& name);

// The destination by type: image, voice, audio, video, document, sticker; none for any
// other type or an id that cannot name a file.
std::optional<Destination> destinationFor(const QString& type, const QString& messageId,
                                          const std::optional<QString>& originalFilename);

// The sender's file name reduced to a safe base name: the last path step only, without
// control characters, no "." or ".." name and no "..", at most kMaxDocumentNameChars
// characters (cut at a character boundary, the extension kept); none when nothing usable
// is left.
std::optional<QString> safeDocumentName(const QString& originalFilename);

// The full path of name inside folder, none when it would lie outside it.
std::optional<QString> pathInside(const QString& folder, const QString& name);

// The six types whose media is downloaded: image, voice, audio, video, document, sticker.
bool isMediaType(const QString& type);

// The temporary file name of a download, "encrypted_<type>_<id>.enc", built from fixed
// parts only: none for a type that is not a media type or an id that cannot name a file.
std::optional<QString> tempFileName(const QString& type, const QString& messageId);

}  // namespace velm::chat::received_media_files
