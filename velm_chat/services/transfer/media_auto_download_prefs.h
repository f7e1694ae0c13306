#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::chat {

// On which networks photos, videos and documents download by themselves (voice notes
// always do).
enum class MediaAutoDownloadNetwork { wifiOnly, wifiAndMobile };

// The one rule for whether received media downloads by itself and whether its transfer must
// wait for Wi-Fi. The choice is stored by name under "velm_media_auto_download_network_v1";
// an absent, unknown or unreadable value is wifiOnly. Everything here answers at once: the
// desktop's memory probe reads no figure (ceiling 32 MiB, not low on memory).
namespace MediaAutoDownloadPrefs {
inline constexpr const char* kPreferenceKey = "velm_media_auto_download_network_v1";
inline constexpr qint64 kSmallFileBytes = 1048576;
inline constexpr qint64 kCeilingBytes = 33554432;
inline constexpr qint64 kLowMemoryCeilingBytes = 16777216;
inline constexpr qint64 kSegmentedDocumentMinBytes = 31457280;  // exclusive
inline constexpr qint64 kSegmentedDocumentMaxBytes = 67108864;  // inclusive

MediaAutoDownloadNetwork read();
// Throws when the store cannot be written.
void write(MediaAutoDownloadNetwork network);

// "voice", "audio" and "sticker".
bool typeAlwaysAutoDownloads(const QString& type);
bool requiresWifiForAutoDownloadTask();
// False for an always-auto type and a known size of 1 byte to 1 MiB; else the setting.
bool requiresWifiForAutoDownloadTaskForType(const QString& type, std::optional<qint64> sizeBytes);
// True under both settings: the setting acts only through the Wi-Fi requirement.
bool autoDownloadAllowedNow();
qint64 maxAutoDownloadBytes();
bool isLowMemoryDevice();
// Whether the item must not download by itself now: over the memory ceiling (a provably
// segmented document excepted) first, then the type and size rules. Logs a deferral.
bool shouldDeferIncomingAutoMediaDownloadForType(const QString& type, std::optional<qint64> sizeBytes);
// The same with the network answer given, without logging.
bool shouldDeferIncomingAutoMediaDownloadForTypeWith(const QString& type, bool allowedNow,
                                                     std::optional<qint64> sizeBytes);
}  // namespace MediaAutoDownloadPrefs

}  // namespace velm::chat
