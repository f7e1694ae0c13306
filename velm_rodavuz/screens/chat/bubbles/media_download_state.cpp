#include "velm_rodavuz/screens/chat/bubbles/media_download_state.h"

#include "core/async.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>
#include <cmath>

namespace velm::app::media_download_state {

namespace {
bool isRemote(const chat::Message& m) {
    const QString path = m.mediaPath.value_or(QString());
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

QString status(const chat::Message& m) { return m.downloadStatus.value_or(QString()); }
}  // namespace

bool canStartDownload(const chat::Message& m) {
    const QString s = status(m);
    if (s == u"downloading" || s == u"completed") return false;
    // A failed row may name a local file that is gone: the retry checks it.
    return isRemote(m) || s == u"failed";
}

QString caption(const chat::Message& m) {
    const QString s = status(m);
    if (s == u"downloading") {
        return QStringLiteral("Downloading ") + QString::number(int(std::lround(m.downloadProgress.value_or(0.0) * 100))) +
               QStringLiteral("%");
    }
    if (s == u"failed") {
        const QString error = m.downloadError.value_or(QString());
        return error.isEmpty() ? QStringLiteral("Download failed — tap to retry") : error;
    }
    if (canStartDownload(m)) return QStringLiteral("Tap to download");
    return {};
}

double progress(const chat::Message& m) {
    if (status(m) != u"downloading") return -1.0;
    return std::clamp(m.downloadProgress.value_or(0.0), 0.0, 1.0);
}

void tap(const chat::Message& m) {
    if (!canStartDownload(m)) return;
    Logger::info(QStringLiteral("MEDIA BUBBLE: download tapped for ") + m.id);
    core::start(chat::BackgroundDownloadManager::instance().retryDownload(m.id), QStringLiteral("bubble.download"));
}

}  // namespace velm::app::media_download_state
