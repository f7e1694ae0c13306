/*
 * Turns a document message's name, path, MIME type and transfer states into the texts, icon names,
 * colours and tile overlay of its row. The functions keep no state between calls, so a caller can
 * ask again on each read. The shown name is worked out first and is then the input of the type
 * functions and of the save name. In the type, status and overlay functions the first test that
 * matches returns, so the order of the tests is part of the result.
 */
#include "velm_rodavuz/screens/chat/bubbles/document_bubble_rules.h"

#include "velm_chat/services/transfer/received_media_files.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velm::app::document_bubble_rules {

namespace {
// Case-sensitive: callers lower the text first and give the endings in lower case.
bool endsWithAny(const QString& s, std::initializer_list<const char*> ends) {
    return std::any_of(ends.begin(), ends.end(), [&s](const char* e) { return s.endsWith(QLatin1String(e)); });
}
bool containsAny(const QString& s, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&s](const char* p) { return s.contains(QLatin1String(p)); });
}
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
}  // namespace

QString displayFilename(const std::optional<QString>& sentName, const QString& path) {
    if (sentName && !sentName->isEmpty()) return *sentName;
    if (!path.isEmpty()) {
        const QString last = path.section(QLatin1Char('/'), -1);
        // A path that ends in "/" has an empty last step and goes on to "Document"; "/a/b.pdf"
        // gives "b.pdf".
        if (!last.isEmpty()) return last;
    }
    return QStringLiteral("Document");
}

QString safeSaveName(const QString& displayName) {
    // When safeDocumentName answers none, the empty text runs through the steps below and ends as
    // "Document".
    QString name = chat::received_media_files::safeDocumentName(displayName).value_or(QString());
    while (name.startsWith(QLatin1Char('.'))) name.remove(0, 1);
    // Blanks that stood behind leading dots go here: of ".  " the loop leaves two blanks, this
    // leaves nothing, and the next test answers "Document".
    name = name.trimmed();
    if (name.isEmpty() || name == QLatin1String("..")) return QStringLiteral("Document");
    return name;
}

// Judged by the text alone, without a look at the disk: a local path may name a file that is gone,
// so code that needs the file has to test for it.
bool isLocalFile(const QString& path) { return !path.isEmpty() && !path.startsWith(QLatin1String("http")); }

// Either sign is enough: "application/octet-stream" with the name "note.opus" is playable through
// its ending, and "audio/mpeg" with a name without an ending through its type.
bool isPlayableAudio(const std::optional<QString>& mimeType, const QString& displayName) {
    if (mimeType && mimeType->toLower().startsWith(QLatin1String("audio/"))) return true;
    return endsWithAny(displayName.toLower(), {".opus", ".mp3", ".m4a", ".aac", ".wav", ".ogg", ".oga", ".flac", ".amr",
                                               ".weba", ".wma", ".aiff", ".aif", ".caf", ".mka", ".3gp"});
}

bool isSendingState(const QString& messageId, const QString& status, const std::optional<QString>& upload) {
    // Tested before the rest, so a failed or cancelled upload is not "sending" even when the
    // status is still "pending" or the id starts with "temp_". tileOverlay relies on this to offer
    // a resend.
    if (upload && (*upload == QLatin1String("cancelled") || *upload == QLatin1String("failed"))) return false;
    if (status == QLatin1String("pending") || status == QLatin1String("uploading") || status == QLatin1String("sending"))
        return true;
    // With no status that says so, the id decides: "temp_7" counts as sending whatever other
    // status it has.
    return messageId.startsWith(QLatin1String("temp_"));
}

// Each kind is tried by MIME type or by ending before the next kind, so "text/plain" with the name
// "a.pdf" gives the PDF icon: that test stands before the text one. The lists here, in
// fileTypeColor and in fileTypeText are separate, so a new type has to be added to each.
QString fileTypeIcon(const QString& displayName, const std::optional<QString>& mimeType) {
    const QString n = displayName.toLower();
    const QString m = mimeType.value_or(QString()).toLower();
    if (m.startsWith(QLatin1String("image/")) || endsWithAny(n, {".jpg", ".jpeg", ".png", ".gif", ".webp"})) return "image";
    if (m.startsWith(QLatin1String("video/")) || endsWithAny(n, {".mp4", ".mov", ".avi", ".mkv", ".webm"})) return "video_file";
    if (m.startsWith(QLatin1String("audio/")) || endsWithAny(n, {".mp3", ".wav", ".m4a", ".ogg", ".flac"})) return "audio_file";
    if (m == QLatin1String("application/pdf") || n.endsWith(QLatin1String(".pdf"))) return "picture_as_pdf";
    // A part of the type is enough: "application/msword" and the longer "wordprocessingml" type
    // both hold "word".
    if (m.contains(QLatin1String("word")) || endsWithAny(n, {".doc", ".docx"})) return "description";
    if (containsAny(m, {"excel", "spreadsheet"}) || endsWithAny(n, {".xls", ".xlsx"})) return "table_chart";
    if (containsAny(m, {"powerpoint", "presentation"}) || endsWithAny(n, {".ppt", ".pptx"})) return "slideshow";
    if (m == QLatin1String("application/zip") || m.contains(QLatin1String("archive")) ||
        endsWithAny(n, {".zip", ".rar", ".7z", ".tar"}))
        return "archive";
    if (m.startsWith(QLatin1String("text/")) || endsWithAny(n, {".txt", ".log", ".md"})) return "text_fields";
    return "insert_drive_file";
}

std::optional<QColor> fileTypeColor(const QString& displayName, const std::optional<QString>& mimeType) {
    const QString n = displayName.toLower();
    const QString m = mimeType.value_or(QString()).toLower();
    if (m.startsWith(QLatin1String("image/")) || containsAny(n, {".jpg", ".png", ".gif"})) return QColor(0x9C, 0x27, 0xB0);
    if (m.startsWith(QLatin1String("video/")) || containsAny(n, {".mp4", ".mov", ".avi"})) return QColor(0xF4, 0x43, 0x36);
    if (m.startsWith(QLatin1String("audio/")) || containsAny(n, {".mp3", ".wav", ".m4a"})) return QColor(0xFF, 0x98, 0x00);
    if (m == QLatin1String("application/pdf") || n.contains(QLatin1String(".pdf"))) return QColor(0xD3, 0x2F, 0x2F);
    // The search for ".doc" finds ".docx" as well; ".xls" and ".ppt" below cover their longer
    // forms the same way.
    if (m.contains(QLatin1String("word")) || n.contains(QLatin1String(".doc"))) return QColor(0x19, 0x76, 0xD2);
    if (m.contains(QLatin1String("excel")) || n.contains(QLatin1String(".xls"))) return QColor(0x38, 0x8E, 0x3C);
    if (m.contains(QLatin1String("powerpoint")) || n.contains(QLatin1String(".ppt"))) return QColor(0xF5, 0x7C, 0x00);
    if (containsAny(m, {"zip", "archive"}) || containsAny(n, {".zip", ".rar"})) return QColor(0x75, 0x75, 0x75);
    return std::nullopt;
}

QString fileTypeText(const QString& displayName, const std::optional<QString>& mimeType) {
    const QString n = displayName.toLower();
    const QString m = mimeType.value_or(QString()).toLower();
    if (m.startsWith(QLatin1String("image/")) || containsAny(n, {".jpg", ".png"})) return "Image";
    if (m.startsWith(QLatin1String("video/")) || containsAny(n, {".mp4", ".mov"})) return "Video";
    if (m.startsWith(QLatin1String("audio/")) || containsAny(n, {".mp3", ".m4a"})) return "Audio";
    if (m == QLatin1String("application/pdf") || n.contains(QLatin1String(".pdf"))) return "PDF";
    if (m.contains(QLatin1String("word")) || n.contains(QLatin1String(".doc"))) return "Word Document";
    if (m.contains(QLatin1String("excel")) || n.contains(QLatin1String(".xls"))) return "Excel Spreadsheet";
    if (m.contains(QLatin1String("powerpoint")) || n.contains(QLatin1String(".ppt"))) return "PowerPoint";
    if (containsAny(m, {"zip", "archive"}) || n.contains(QLatin1String(".zip"))) return "Archive";
    return "Document";
}

QString formatDocumentBytes(qint64 n) {
    if (n < 1024) return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576) {
        const double kb = double(n) / 1024;
        return (n < 10240 ? oneDecimal(kb) : QString::number(std::llround(kb))) + QStringLiteral(" KB");
    }
    // Taken out before the MB lines, which have no upper limit of their own.
    if (n >= 1073741824LL) return oneDecimal(double(n) / 1073741824.0) + QStringLiteral(" GB");
    const double mb = double(n) / 1048576;
    return (n < 10485760 ? oneDecimal(mb) : QString::number(std::llround(mb))) + QStringLiteral(" MB");
}

QString uploadStatusText(const std::optional<QString>& upload, const QString& status, double progress) {
    // The progress is a fraction: 0.426 becomes "43".
    const QString pct = QString::number(std::lround(progress * 100));
    // An optional that holds nothing is unequal to any text, so a missing upload state needs no
    // test and falls through to the message status.
    if (upload == QStringLiteral("uploading")) return QStringLiteral("Uploading ") + pct + QStringLiteral("%...");
    if (upload == QStringLiteral("pending")) return QStringLiteral("Preparing...");
    if (upload == QStringLiteral("completed")) return QStringLiteral("Uploaded");
    if (status == QLatin1String("sending")) return QStringLiteral("Sending ") + pct + QStringLiteral("%...");
    return QStringLiteral("Sending...");
}

QString downloadStatusText(const std::optional<QString>& download, std::optional<double> progress, const QString& failureTitle) {
    // A missing progress counts as 0, and one beyond the range is held to it, so 1.2 shows as
    // 100%.
    const double p = std::clamp(progress.value_or(0.0), 0.0, 1.0);
    if (download == QStringLiteral("downloading"))
        return QStringLiteral("Downloading ") + QString::number(std::lround(p * 100)) + QStringLiteral("%...");
    if (download == QStringLiteral("pending")) return QStringLiteral("tap to download on mobile data");
    if (download == QStringLiteral("failed")) return failureTitle;
    if (download == QStringLiteral("cancelled")) return QStringLiteral("Download cancelled");
    if (download == QStringLiteral("completed")) return QStringLiteral("Downloaded");
    // Empty for no state or an unknown one; infoLine then leaves the status part out.
    return QString();
}

// Upload states come before download states. A sending row without an upload state is judged by
// its download state, and a download that is "completed" covers the tile with nothing.
TileOverlay tileOverlay(bool isMe, bool sending, const std::optional<QString>& upload, const std::optional<QString>& download) {
    if (isMe && upload && (*upload == QLatin1String("failed") || *upload == QLatin1String("cancelled"))) return TileOverlay::resend;
    if (sending && upload) return TileOverlay::upload;
    if (download == QStringLiteral("downloading")) return TileOverlay::downloading;
    if (download == QStringLiteral("pending")) return TileOverlay::downloadButton;
    if (download == QStringLiteral("failed") || download == QStringLiteral("cancelled")) return TileOverlay::downloadFailed;
    return TileOverlay::none;
}

}  // namespace velm::app::document_bubble_rules
