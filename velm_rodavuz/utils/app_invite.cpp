#include "velm_rodavuz/utils/app_invite.h"

#include <QUrlQuery>

namespace velm::app::app_invite {

QString inviteText() {
    const QString page = qEnvironmentVariable("VELM_DOWNLOAD_PAGE_URL", QString::fromLatin1(kDefaultDownloadPage));
    return QString::fromUtf8("Join me on velm — a private, fast messenger.") + QLatin1Char('\n') + page;
}

QUrl inviteMailUrl() {
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QString::fromLatin1(kSubject));
    query.addQueryItem(QStringLiteral("body"), inviteText());
    url.setQuery(query);
    return url;
}

void shareVelmInvite(const std::function<bool(const QUrl&)>& launch) {
    if (launch) launch(inviteMailUrl());
}

}  // namespace velm::app::app_invite
