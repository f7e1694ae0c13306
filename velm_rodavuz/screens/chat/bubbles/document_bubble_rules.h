#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace velm::app::document_bubble_rules {

// The name shown: the sent file name, else the path's last step, else "Document".
QString displayFilename(const std::optional<QString>& sentName, const QString& path);
// The name a saved or opened copy gets: the shown name reduced to a safe base name (its
// last path step, no separators, control characters, "." or ".." and no leading dots);
// "Document" when nothing usable is left.
QString safeSaveName(const QString& displayName);

bool isLocalFile(const QString& path);
bool isPlayableAudio(const std::optional<QString>& mimeType, const QString& displayName);
bool isSendingState(const QString& messageId, const QString& status, const std::optional<QString>& uploadStatus);

// Material icon names of the file types.
QString fileTypeIcon(const QString& displayName, const std::optional<QString>& mimeType);
// None: the text colour at 70 %.
std::optional<QColor> fileTypeColor(const QString& displayName, const std::optional<QString>& mimeType);
QString fileTypeText(const QString& displayName, const std::optional<QString>& mimeType);
QString formatDocumentBytes(qint64 bytes);

QString uploadStatusText(const std::optional<QString>& uploadStatus, const QString& status, double uploadProgress);
QString downloadStatusText(const std::optional<QString>& downloadStatus, std::optional<double> progress,
                           const QString& failureTitle);

// What covers the file tile.
enum class TileOverlay { none, resend, upload, downloading, downloadButton, downloadFailed };
TileOverlay tileOverlay(bool isMe, bool sending, const std::optional<QString>& uploadStatus,
                        const std::optional<QString>& downloadStatus);

}  // namespace velm::app::document_bubble_rules
