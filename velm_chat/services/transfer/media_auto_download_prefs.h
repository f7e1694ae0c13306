#pragma once

#include <QString>

namespace velm::chat {

// On which networks photos, videos and documents download by themselves (voice notes
// always do).
enum class MediaAutoDownloadNetwork { wifiOnly, wifiAndMobile };

// The choice, stored by name under "velm_media_auto_download_network_v1"; an absent,
// unknown or unreadable value is wifiOnly.
namespace MediaAutoDownloadPrefs {
inline constexpr const char* kPreferenceKey = "velm_media_auto_download_network_v1";
MediaAutoDownloadNetwork read();
// Throws when the store cannot be written.
void write(MediaAutoDownloadNetwork network);
}  // namespace MediaAutoDownloadPrefs

}  // namespace velm::chat
