#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <optional>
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
// Reads the chat database of the current session; throws when it cannot be read. A link's
// sender is "You", the sender's label in labels, or otherLabel.
Lists load(const QString& conversationId, const std::optional<QString>& ownId, const QString& otherLabel,
           const QHash<QString, QString>& labels = {});

}  // namespace velm::app::profile_media
