/*
 * Decides from type, size and the stored setting whether received media downloads by itself and
 * whether it must wait for Wi-Fi. The deferral functions test the memory ceiling first and the
 * exemptions for type and small size after it. The setting is read from the store on each call, so
 * a change counts at once, while the memory figures are worked out once per thread.
 */
#include "velm_chat/services/transfer/media_auto_download_prefs.h"

#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
const QString kWifiAndMobile = QStringLiteral("wifiAndMobile");
const QString kWifiOnly = QStringLiteral("wifiOnly");

struct DeviceMemory {
    bool lowMemory = false;
    qint64 ceiling = MediaAutoDownloadPrefs::kCeilingBytes;
};

// Once per thread context: the desktop reads no memory figure.
const DeviceMemory& deviceMemory() {
    thread_local const DeviceMemory memory = [] {
        DeviceMemory m;
        Logger::info(QStringLiteral("AUTO_DOWNLOAD: physicalRam=0MB lowMemory=false ceiling=") +
                     QString::number(m.ceiling / 1048576) + QStringLiteral("MB"));
        return m;
    }();
    return memory;
}

// An unknown size, or 0, is not small, so such an item gets no exemption by size.
bool isSmallKnownSize(std::optional<qint64> size) {
    return size && *size >= 1 && *size <= MediaAutoDownloadPrefs::kSmallFileBytes;
}

// A document of 40 MiB (41943040 bytes) lies between the two bounds and escapes the 32 MiB
// ceiling; a video of that size does not, nor does a document of 80 MiB.
bool isProvablySegmentedDocument(const QString& type, qint64 size) {
    return type == u"document" && size > MediaAutoDownloadPrefs::kSegmentedDocumentMinBytes &&
           size <= MediaAutoDownloadPrefs::kSegmentedDocumentMaxBytes;
}

bool exceedsMemoryBudget(const QString& type, std::optional<qint64> size) {
    // An unknown size cannot be held against the ceiling and never defers an item here.
    if (!size || *size <= 0) return false;
    if (isProvablySegmentedDocument(type, *size)) return false;
    return *size > MediaAutoDownloadPrefs::maxAutoDownloadBytes();
}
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

bool typeAlwaysAutoDownloads(const QString& type) { return type == u"voice" || type == u"audio" || type == u"sticker"; }

bool requiresWifiForAutoDownloadTask() { return read() == MediaAutoDownloadNetwork::wifiOnly; }

bool requiresWifiForAutoDownloadTaskForType(const QString& type, std::optional<qint64> sizeBytes) {
    // Type or size alone is enough: a video of 1048576 bytes need not wait for Wi-Fi, while one
    // byte more follows the setting.
    if (typeAlwaysAutoDownloads(type) || isSmallKnownSize(sizeBytes)) return false;
    return requiresWifiForAutoDownloadTask();
}

bool autoDownloadAllowedNow() {
    (void)read();
    return true;
}

qint64 maxAutoDownloadBytes() { return deviceMemory().ceiling; }

bool isLowMemoryDevice() { return deviceMemory().lowMemory; }

bool shouldDeferIncomingAutoMediaDownloadForType(const QString& type, std::optional<qint64> sizeBytes) {
    // True only for a known size, which is why sizeBytes may be dereferenced in the log text
    // below.
    if (exceedsMemoryBudget(type, sizeBytes)) {
        Logger::info(QStringLiteral("AUTO_DOWNLOAD: deferring ") + type + QStringLiteral(" — ") +
                     QString::number(*sizeBytes / 1048576) + QStringLiteral("MB exceeds this device's ") +
                     QString::number(maxAutoDownloadBytes() / 1048576) +
                     QStringLiteral("MB ceiling; user can still tap to download"));
        return true;
    }
    return shouldDeferIncomingAutoMediaDownloadForTypeWith(type, autoDownloadAllowedNow(), sizeBytes);
}

bool shouldDeferIncomingAutoMediaDownloadForTypeWith(const QString& type, bool allowedNow,
                                                     std::optional<qint64> sizeBytes) {
    // The ceiling must come before the type rule: a voice note of 40 MiB is deferred although its
    // type otherwise always downloads.
    if (exceedsMemoryBudget(type, sizeBytes)) return true;
    if (typeAlwaysAutoDownloads(type) || isSmallKnownSize(sizeBytes)) return false;
    return !allowedNow;
}

}  // namespace MediaAutoDownloadPrefs

}  // namespace velm::chat
