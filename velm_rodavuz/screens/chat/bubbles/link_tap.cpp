/*
 * Takes a tapped link through tracker removal and a confirmation to the launcher. The tracker
 * question comes first, so the confirmation shows the very link that will be opened. Each dialog
 * or preference call suspends the coroutine, and the services are held through guarded pointers
 * because they may vanish meanwhile. The outcome is logged and, while the snack bar host lives,
 * shown to the user.
 */
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"

#include "core/async.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QDesktopServices>
#include <QPointer>

namespace velm::app {

bool launchWithDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

QCoro::Task<> handleLinkTap(QString link, DialogService* dialogs, SnackBarHost* snackBars, LinkLauncher launch) {
    if (!link.startsWith(QLatin1String("http://")) && !link.startsWith(QLatin1String("https://")))
        link.prepend(QStringLiteral("https://"));
    QPointer<DialogService> dialogGuard(dialogs);
    QPointer<SnackBarHost> snackGuard(snackBars);
    // Without a dialog service the user cannot confirm, so nothing is opened.
    if (!dialogGuard) co_return;
    const TrackerCheckResult checked = checkAndStripTrackers(link);
    bool stripped = false;
    if (checked.hadTrackers) {
        const LinkTrackerPreference preference = co_await LinkTrackerPreferences::getRecipientPreference();
        // "keep" stands for every preference other than strip and ask, which are handled next.
        std::optional<QString> choice = QStringLiteral("keep");
        if (preference == LinkTrackerPreference::strip) choice = QStringLiteral("strip");
        if (preference == LinkTrackerPreference::ask) choice = co_await showLinkTrackerDialog(dialogGuard.data(), false);
        // No choice ends the whole tap; it does not fall back to keeping the trackers.
        if (!choice || !dialogGuard) co_return;
        // The "always" answers are stored for later taps and also decide this one, as
        // "always_strip" counts as "strip" below.
        if (*choice == QLatin1String("always_strip"))
            co_await LinkTrackerPreferences::setRecipientPreference(LinkTrackerPreference::strip);
        if (*choice == QLatin1String("always_keep"))
            co_await LinkTrackerPreferences::setRecipientPreference(LinkTrackerPreference::keep);
        stripped = *choice == QLatin1String("strip") || *choice == QLatin1String("always_strip");
        if (stripped) link = checked.cleaned;
        // Storing the preference suspends again, so the guard needs a second test before ask().
        if (!dialogGuard) co_return;
    }
    // The link goes under the question in a box of its own, selectable, so it can be read
    // and copied before it opens.
    DialogRequest request{QStringLiteral("Open Link"), QStringLiteral("Are you sure you want to open this link?"),
                          QStringList{QStringLiteral("Cancel"), QStringLiteral("Open Link")}, true,
                          QStringLiteral("open_link"), link};
    // The answer is compared with the button's label, so the two texts must change together.
    // Cancel or no answer ends the tap.
    const std::optional<QString> answer = co_await dialogGuard->ask(request);
    if (answer != QStringLiteral("Open Link")) co_return;
    try {
        // Strict parsing leaves a malformed link invalid where Qt's tolerant mode would try to
        // repair it; such a link ends in "Could not open link".
        const QUrl url(link, QUrl::StrictMode);
        // An empty launcher is tested first because calling an empty std::function throws.
        if (url.isValid() && launch && launch(url)) {
            Logger::info(QStringLiteral("✅ Opened link: ") + link);
            if (stripped && snackGuard)
                snackGuard->show(QStringLiteral("This link was stripped for your privacy. If the link doesn't work, ask "
                                                "the sender to resend it."));
            co_return;
        }
        Logger::error(QStringLiteral("❌ Cannot launch URL: ") + link);
        if (snackGuard) snackGuard->show(QStringLiteral("Could not open link"), 4000, SnackTone::Error);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error opening link: ") + error);
        if (snackGuard) snackGuard->show(QStringLiteral("Error opening link: ") + error, 3000, SnackTone::Error);
    }
}

}  // namespace velm::app
