#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace velm::app::profile_media {

// An image or video someone else sent to be seen once: it is shown only in its bubble, never
// listed, saved or forwarded from a list of the chat's media.
bool isReceivedViewOnceMedia(const chat::Message& m, const std::optional<QString>& ownId);

// A media row whose file is here: a path, and sent by the user or fully downloaded.
bool mediaPathOk(const chat::Message& m, const std::optional<QString>& ownId);

// One link found in a text message.
struct LinkItem {
    QString link;
    QString messageId;
    core::DateTime createdAt;
    QString senderLabel;
    bool operator==(const LinkItem&) const = default;
};

// Every link of the text, left to right, as typed.
QStringList findLinks(const QString& text);

// "Today", "Yesterday", "Nd ago" (2 to 6) or day/month/year, by whole 24-hour spans.
QString formatDate(const core::DateTime& createdAt, const core::DateTime& now);
// Day/month/year without leading zeros: 5/3/2025.
QString formatDayMonthYear(const core::DateTime& createdAt);
// "n B", "n.n KB", "n.n MB"; empty without a size.
QString formatFileSize(const std::optional<qint64>& bytes);

// The four lists of one conversation, newest first, without received view-once media.
struct Lists {
    std::vector<chat::Message> images, videos, documents;
    std::vector<LinkItem> links;
};
// The newest 500 images, videos and documents, read on a worker over a read-only connection
// of the current session's file, each type from its end of the chat's media index (the
// links come from readLinks). Throws when the file cannot be read.
QCoro::Task<Lists> readMedia(QString conversationId, std::optional<QString> ownId);
// Every link of the chat's texts, newest first, read and found on a worker over a read-only
// connection of the current session's file (every text is read: the time grows with the
// chat). A link's sender is "You", the sender's label in labels, or otherLabel. Throws when
// the file cannot be read.
QCoro::Task<std::vector<LinkItem>> readLinks(QString conversationId, std::optional<QString> ownId, QString otherLabel,
                                             QHash<QString, QString> labels = {});

}  // namespace velm::app::profile_media
