#include "velm_rodavuz/screens/chat/bubbles/media_download_failure_label.h"

namespace velm::app {

QString mediaDownloadFailureTitle(const std::optional<QString>& error) {
    const QString text = error.value_or(QString()).toLower();
    // The expiry test comes first: an error may name both.
    if (text.contains(QLatin1String("media expired"))) return QStringLiteral("Expired — ask sender to resend");
    if (text.contains(QLatin1String("decrypt"))) return QStringLiteral("Could not unlock media");
    return QStringLiteral("Download failed");
}

}  // namespace velm::app
