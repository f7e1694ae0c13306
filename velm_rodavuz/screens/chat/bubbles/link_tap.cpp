#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"

#include "core/async.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDesktopServices>
#include <QPointer>

namespace velm::app {

bool launchWithDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

QCoro::Task<> handleLinkTap(QString link, DialogService* dialogs, SnackBarHost* snackBars, LinkLauncher launch) {
    if (!link.startsWith(QLatin1String("http://")) && !link.startsWith(QLatin1String("https://")))
        link.prepend(QStringLiteral("https://"));
    QPointer<DialogService> dialogGuard(dialogs);
    QPointer<SnackBarHost> snackGuard(snackBars);
    if (!dialogGuard) co_return;
    DialogRequest request{QStringLiteral("Open Link"),
                          QStringLiteral("Are you sure you want to open this link?\n\n") + link,
                          QStringList{QStringLiteral("Cancel"), QStringLiteral("Open Link")}, true};
    const std::optional<QString> answer = co_await dialogGuard->ask(request);
    if (answer != QStringLiteral("Open Link")) co_return;
    try {
        const QUrl url(link, QUrl::StrictMode);
        if (url.isValid() && launch && launch(url)) {
            Logger::info(QStringLiteral("✅ Opened link: ") + link);
            co_return;
        }
        Logger::error(QStringLiteral("❌ Cannot launch URL: ") + link);
        if (snackGuard) snackGuard->show(QStringLiteral("Could not open link"), 2000);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error opening link: ") + error);
        if (snackGuard) snackGuard->show(QStringLiteral("Error opening link: ") + error, 3000);
    }
}

}  // namespace velm::app
