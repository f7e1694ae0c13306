#include "velm_rodavuz/screens/contact_info/profile_media.h"

#include "core/worker.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/worker_reader.h"
#include "velm_chat/services/data/message_views.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/utils/numeric_date.h"

#include <QDate>

#include <QRegularExpression>

namespace velm::app::profile_media {

bool isReceivedViewOnceMedia(const chat::Message& m, const std::optional<QString>& ownId) {
    if (m.type != QLatin1String("image") && m.type != QLatin1String("video")) return false;
    if (ownId && m.senderId == *ownId) return false;
    return chat::view_once_utils::isViewOnceMessage(m.content);
}

bool mediaPathOk(const chat::Message& m, const std::optional<QString>& ownId) {
    if (m.mediaPath.value_or(QString()).isEmpty()) return false;
    return (ownId && m.senderId == *ownId) || !m.downloadStatus || *m.downloadStatus == QLatin1String("completed");
}

QStringList findLinks(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:https?:\/\/[^\s]+)|(?:www\.[^\s]+)|(?:[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]\.(?:com|org|net|edu|gov|io|co|uk|us|app|dev|info|biz|me|tv|cc|ai|tech|site|online|store|shop|blog|news|media|digital|cloud|space|world|design|art|video|music|games|play|health|finance|money|education|science|software|code|web|social|chat|click|link)(?:\/[^\s]*)?))"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList out;
    for (auto it = pattern.globalMatch(text); it.hasNext();) out << it.next().captured(0);
    return out;
}

QString formatDate(const core::DateTime& createdAt, const core::DateTime& now) {
    const qint64 days = now.differenceMs(createdAt) / (24LL * 3600 * 1000);
    // A sender's clock running ahead counts as today.
    if (days <= 0) return QStringLiteral("Today");
    if (days == 1) return QStringLiteral("Yesterday");
    if (days < 7) return QString::number(days) + QStringLiteral("d ago");
    return formatDayMonthYear(createdAt);
}

QString formatDayMonthYear(const core::DateTime& createdAt) {
    const core::DateTime local = createdAt.toLocal();
    return numericDate(QDate(local.year(), local.month(), local.day()));
}

QString formatFileSize(const std::optional<qint64>& bytes) {
    if (!bytes) return {};
    if (*bytes < 1024) return QString::number(*bytes) + QStringLiteral(" B");
    if (*bytes >= 1048576) return QString::number(double(*bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(*bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QCoro::Task<Lists> readMedia(QString conversationId, std::optional<QString> ownId) {
    if (conversationId.isEmpty()) co_return Lists{};
    const QString path = chat::ChatSession::requireDb().connection().path();
    auto read = [path, conversationId, ownId] {
        chat::WorkerReader reader(path);
        auto rows = [&](const QString& type) {
            auto kept = chat::ChatDatabase::selectRowsOn<chat::Message>(reader, chat::MessageViews::chatMediaSql(),
                                                                          {conversationId, type});
            std::erase_if(kept, [&ownId](const chat::Message& m) { return isReceivedViewOnceMedia(m, ownId); });
            return kept;
        };
        Lists lists;
        lists.images = rows(QStringLiteral("image"));
        lists.videos = rows(QStringLiteral("video"));
        lists.documents = rows(QStringLiteral("document"));
        return lists;
    };
    Lists lists = co_await core::runOnWorker(std::move(read));
    co_return lists;
}

QCoro::Task<std::vector<LinkItem>> readLinks(QString conversationId, std::optional<QString> ownId, QString otherLabel,
                                             QHash<QString, QString> labels) {
    if (conversationId.isEmpty()) co_return std::vector<LinkItem>{};
    const QString path = chat::ChatSession::requireDb().connection().path();
    auto scan = [path, conversationId, ownId, otherLabel, labels] {
        chat::WorkerReader reader(path);
        std::vector<LinkItem> links;
        for (const chat::Message& m :
             chat::ChatDatabase::selectRowsOn<chat::Message>(reader, chat::MessageViews::chatTextsSql(), {conversationId})) {
            const QString content = m.content.value_or(QString());
            if (content.isEmpty()) continue;
            const QString label =
                ownId && m.senderId == *ownId ? QStringLiteral("You") : labels.value(m.senderId, otherLabel);
            for (const QString& link : findLinks(content)) links.push_back({link, m.id, m.createdAt, label});
        }
        return links;
    };
    std::vector<LinkItem> links = co_await core::runOnWorker(std::move(scan));
    co_return links;
}

}  // namespace velm::app::profile_media
