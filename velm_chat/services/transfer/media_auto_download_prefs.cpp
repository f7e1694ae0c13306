#include "velm_chat/services/transfer/media_auto_download_prefs.h"

#include "platform/preferences.h"

namespace velm::chat {

namespace {
const QString kWifiAndMobile = QStringLiteral("wifiAndMobile");
const QString kWifiOnly = QStringLiteral("wifiOnly");
}  // namespace

namespace MediaAutoDownloadPrefs {

MediaAutoDownloadNetwork read() {
    try {
        const auto stored = platform::Preferences::instance().getString(QString::fromLatin1(kPreferenceKey));
        return stored == kWifiAndMobile ? MediaAutoDownloadNetwork::wifiAndMobile : MediaAutoDownloadNetwork::wifiOnly;
    } catch (...) {
        return MediaAutoDownloadNetwork::wifiOnly;
    }
}

void write(MediaAutoDownloadNetwork network) {
    platform::Preferences::instance().setString(
        QString::fromLatin1(kPreferenceKey), network == MediaAutoDownloadNetwork::wifiAndMobile ? kWifiAndMobile : kWifiOnly);
}

}  // namespace MediaAutoDownloadPrefs

}  // namespace velm::chat
