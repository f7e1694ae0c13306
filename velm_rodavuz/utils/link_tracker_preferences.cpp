#include "velm_rodavuz/utils/link_tracker_preferences.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QPointer>

namespace velm::app {

namespace {

const QString kSenderKey = QStringLiteral("link_tracker_sender_preference");
const QString kRecipientKey = QStringLiteral("link_tracker_recipient_preference");

QCoro::Task<LinkTrackerPreference> read(QString key) {
    std::optional<QString> stored;
    try {
        stored = co_await platform::AsyncPreferences::instance().getString(key);
    } catch (...) {
        Logger::warning(QStringLiteral("LINK_TRACKER: could not read ") + key + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return linkTrackerPreferenceFromString(stored);
}

// A choice that cannot be stored holds for this answer only.
QCoro::Task<> write(QString key, LinkTrackerPreference preference) {
    try {
        co_await platform::AsyncPreferences::instance().setString(key, linkTrackerPreferenceName(preference));
    } catch (...) {
        Logger::warning(QStringLiteral("LINK_TRACKER: could not store ") + key + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

}  // namespace

LinkTrackerPreference linkTrackerPreferenceFromString(const std::optional<QString>& text) {
    const QString name = text.value_or(QString()).toLower();
    if (name == QLatin1String("ask")) return LinkTrackerPreference::ask;
    if (name == QLatin1String("keep")) return LinkTrackerPreference::keep;
    return LinkTrackerPreference::strip;
}

QString linkTrackerPreferenceName(LinkTrackerPreference preference) {
    switch (preference) {
    case LinkTrackerPreference::ask: return QStringLiteral("ask");
    case LinkTrackerPreference::keep: return QStringLiteral("keep");
    case LinkTrackerPreference::strip: break;
    }
    return QStringLiteral("strip");
}

namespace LinkTrackerPreferences {
QCoro::Task<LinkTrackerPreference> getSenderPreference() { return read(kSenderKey); }
QCoro::Task<LinkTrackerPreference> getRecipientPreference() { return read(kRecipientKey); }
QCoro::Task<> setSenderPreference(LinkTrackerPreference preference) { return write(kSenderKey, preference); }
QCoro::Task<> setRecipientPreference(LinkTrackerPreference preference) { return write(kRecipientKey, preference); }
}  // namespace LinkTrackerPreferences

QCoro::Task<std::optional<QString>> showLinkTrackerDialog(DialogService* dialogs, bool sending) {
    QPointer<DialogService> guard(dialogs);
    if (!guard) co_return std::nullopt;
    const QString strip = sending ? QStringLiteral("Strip and send") : QStringLiteral("Open without trackers");
    const QString keep = sending ? QStringLiteral("Keep and send") : QStringLiteral("Open as-is");
    const QString alwaysStrip = QStringLiteral("Always strip");
    const QString alwaysKeep = QStringLiteral("Always keep");
    DialogRequest request{QStringLiteral("Link contains trackers"),
                          QStringLiteral("Strip them for privacy?\n\nRemember: \"Always strip\" or \"Always keep\".\n\n"
                                         "If the page doesn't load correctly after stripping, the sender can resend "
                                         "the link."),
                          QStringList{QStringLiteral("Cancel"), alwaysKeep, alwaysStrip, keep, strip}, true,
                          QStringLiteral("link_trackers")};
    const std::optional<QString> answer = co_await guard->ask(request);
    if (answer == strip) co_return QStringLiteral("strip");
    if (answer == keep) co_return QStringLiteral("keep");
    if (answer == alwaysStrip) co_return QStringLiteral("always_strip");
    if (answer == alwaysKeep) co_return QStringLiteral("always_keep");
    co_return std::nullopt;
}

namespace {
QCoro::Task<> explainCleanedLinks(QPointer<DialogService> dialogs) {
    if (!dialogs) co_return;
    DialogRequest request{QStringLiteral("Cleaned for privacy"),
                          QStringLiteral("This link had tracking parameters removed to protect your privacy. Velm strips "
                                         "common trackers (e.g. UTM, fbclid, gclid) from URLs when you send or open "
                                         "them.\n\nIf the link doesn't work, ask the sender to resend it. We don't store "
                                         "the original URL."),
                          QStringList{QStringLiteral("Got it")}, true, QStringLiteral("cleaned_for_privacy")};
    auto asking = dialogs->ask(request);
    co_await std::move(asking);
}
}  // namespace

void showCleanedForPrivacyInfoDialog(DialogService* dialogs) {
    core::start(explainCleanedLinks(QPointer<DialogService>(dialogs)), QStringLiteral("cleaned for privacy dialog"));
}

QCoro::Task<std::optional<QString>> applySenderTrackerRule(QString text, DialogService* dialogs) {
    bool tracked = false;
    for (const QString& link : extractUrlsFromText(text)) {
        if (checkAndStripTrackers(link).hadTrackers) {
            tracked = true;
            break;
        }
    }
    if (!tracked) co_return text;
    const LinkTrackerPreference preference = co_await LinkTrackerPreferences::getSenderPreference();
    if (preference == LinkTrackerPreference::strip) co_return processTextLinksForTrackers(text);
    if (preference == LinkTrackerPreference::keep) co_return text;
    const std::optional<QString> answer = co_await showLinkTrackerDialog(dialogs, true);
    if (!answer) co_return std::nullopt;
    if (*answer == QLatin1String("always_strip")) co_await LinkTrackerPreferences::setSenderPreference(LinkTrackerPreference::strip);
    if (*answer == QLatin1String("always_keep")) co_await LinkTrackerPreferences::setSenderPreference(LinkTrackerPreference::keep);
    const bool stripIt = *answer == QLatin1String("strip") || *answer == QLatin1String("always_strip");
    if (stripIt) co_return processTextLinksForTrackers(text);
    co_return text;
}

}  // namespace velm::app
