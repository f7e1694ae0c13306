#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"

namespace velm::app {

AvatarFullScreenPage::AvatarFullScreenPage(QString imageSource, QString title, QString heroTag,
                                           QString placeholderInitial, QObject* parent)
    : QObject(parent),
      source_(imageSource.trimmed()),
      title_(std::move(title)),
      heroTag_(std::move(heroTag)),
      placeholderInitial_(std::move(placeholderInitial)) {}

bool AvatarFullScreenPage::isLocalPath(const QString& text) {
    return text.startsWith(QLatin1Char('/')) || text.contains(QLatin1String(":\\"));
}

QUrl AvatarFullScreenPage::imageUrl() const {
    if (source_.isEmpty()) return {};
    if (isLocalPath(source_)) return QUrl::fromLocalFile(source_);
    const QUrl url(source_);
    // Only web addresses load from the network: any other scheme would read elsewhere.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return {};
    return url;
}

}  // namespace velm::app
