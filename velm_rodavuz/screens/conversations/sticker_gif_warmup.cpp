#include "velm_rodavuz/screens/conversations/sticker_gif_warmup.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/sticker_bubble.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <vector>

namespace velm::app::sticker_gif_warmup {

namespace {

constexpr int kRows = 4;
constexpr int kCapMs = 0;

// Only a web address is fetched: a file, data or any other scheme is never handed on.
bool isWebAddress(const QString& address) {
    if (!address.startsWith(QLatin1String("http://")) && !address.startsWith(QLatin1String("https://"))) return false;
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

struct Picture {
    QString address;
    bool sticker = false;
};

// Previews first, then the pictures themselves.
std::vector<Picture> picturesFor(const QString& conversationId) {
    auto session = chat::ChatSession::current();
    if (!session) return {};
    const auto rows = chat::ChatSession::requireDb().select(
        QStringLiteral("SELECT type, media_path, content FROM messages WHERE conversation_id = ? AND is_deleted = 0 "
                       "AND type IN ('gif', 'sticker') ORDER BY created_at DESC LIMIT ?"),
        {conversationId, kRows});
    std::vector<Picture> previews;
    std::vector<Picture> main;
    for (const auto& row : rows) {
        const auto text = [&row](int column) { return row.at(column).isText() ? row.at(column).toText() : QString(); };
        if (text(0) == QLatin1String("sticker")) {
            const QString path = text(1);
            if (isWebAddress(path)) main.push_back({path, true});
            continue;
        }
        const QString content = text(2);
        if (content.isEmpty()) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8());
        if (!doc.isObject()) continue;
        const QJsonValue url = doc.object().value(QStringLiteral("url"));
        const QJsonValue preview = doc.object().value(QStringLiteral("preview"));
        if (preview.isString() && !preview.toString().isEmpty() && preview != url && isWebAddress(preview.toString()))
            previews.push_back({preview.toString(), false});
        if (url.isString() && isWebAddress(url.toString())) main.push_back({url.toString(), false});
    }
    previews.insert(previews.end(), main.begin(), main.end());
    return previews;
}

QCoro::Task<> precacheOne(Precache precache, Picture picture) {
    const QString address = picture.address;
    QString failure;
    try {
        auto fetching = precache(address, picture.sticker);
        const std::optional<QString> path = co_await std::move(fetching);
        if (!path) failure = QStringLiteral("not fetched");
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) Logger::warning(QStringLiteral("WARMUP precache(") + address + QStringLiteral(") failed: ") + failure);
}

QCoro::Task<std::optional<QString>> throughBubbleCaches(QString address, bool sticker) {
    OutsidePictureCache& cache = sticker ? stickerPictureCache() : gifPictureCache();
    auto fetching = cache.getOrDownload(std::move(address));
    const std::optional<QString> path = co_await std::move(fetching);
    co_return path;
}

}  // namespace

QStringList addressesFor(const QString& conversationId) {
    QStringList out;
    for (const Picture& p : picturesFor(conversationId)) out << p.address;
    return out;
}

QCoro::Task<> warmupStickersAndGifsForChat(QString conversationId, Precache precache) {
    std::vector<Picture> addresses;
    try {
        addresses = picturesFor(conversationId);
    } catch (...) {
        Logger::warning(QStringLiteral("WARMUP failed for ") + conversationId + QStringLiteral(": ") + core::currentExceptionText());
        co_return;
    }
    if (addresses.empty()) co_return;
    if (!precache) precache = throughBubbleCaches;
    const qint64 started = core::clock().monotonicMs();
    Logger::info(QStringLiteral("WARMUP: precaching ") + QString::number(addresses.size()) +
                 QStringLiteral(" GIF images for ") + conversationId + QStringLiteral(" (cap=") + QString::number(kCapMs) +
                 QStringLiteral("ms)"));
    for (const Picture& picture : addresses) core::start(precacheOne(precache, picture), QStringLiteral("warmup precache"));
    auto turn = core::sleep(kCapMs);
    co_await std::move(turn);
    Logger::info(QStringLiteral("WARMUP: done in %1ms").arg(core::clock().monotonicMs() - started));
}

}  // namespace velm::app::sticker_gif_warmup
