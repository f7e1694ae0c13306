#include "velm_rodavuz/screens/settings/link_tracking_info.h"

#include <QVariantMap>

namespace velm::app {

namespace {
const QString kWhy = QStringLiteral(
    "Velm removes tracking parameters from links to protect your privacy. This reduces exposure to ad and analytics "
    "tracking when you send or open links.");
const QString kStops = QStringLiteral(
    "If a link doesn't load correctly after stripping, the sender can resend the link. We don't store the original URL.");
const QString kSuspicious = QStringLiteral(
    "\u2022 Short links (such as bit.ly or tinyurl.com): the parameters inside them cannot be stripped, and the "
    "destination may still track you.\n"
    "\u2022 Links that redirect: the final site may add its own tracking.\n"
    "\u2022 Unexpected \"click to verify\" or \"you won\" messages: could be phishing\u2014only open links from people "
    "you trust.\n"
    "\u2022 Never enter passwords or personal data from a link in chat; use the official app or website.");

QVariantMap box(const QString& title, const QString& accent, const QString& shade, const QString& body) {
    return {{"title", title}, {"accent", accent}, {"shade", shade}, {"body", body}};
}
}  // namespace

LinkTrackingInfo::LinkTrackingInfo(TrackerGroups groups, QObject* parent) : QObject(parent), groups_(std::move(groups)) {}

QVariantList LinkTrackingInfo::sections() const {
    QVariantList groups;
    for (const auto& [name, params] : groups_) groups << QVariantMap{{"name", name}, {"params", params.join(", ")}};
    QVariantMap stripped = box(QStringLiteral("Parameters we strip"), QStringLiteral("primary"), QStringLiteral("surface"), {});
    stripped.insert(QStringLiteral("groups"), groups);
    return {box(QStringLiteral("Why we clean links"), QStringLiteral("primary"), QStringLiteral("accent"), kWhy), stripped,
            box(QStringLiteral("If a link stops working"), QStringLiteral("primary"), QStringLiteral("surface"), kStops),
            box(QStringLiteral("Be aware of suspicious links"), QStringLiteral("error"), QStringLiteral("accent"),
                kSuspicious)};
}

QString LinkTrackingInfo::plainText() const {
    QString stripped;
    for (const auto& [name, params] : groups_) stripped += name + QLatin1Char('\n') + params.join(", ") + QLatin1Char('\n');
    return QStringLiteral("Why we clean links\n") + kWhy + QStringLiteral("\n\nParameters we strip\n") + stripped +
           QStringLiteral("\nIf a link stops working\n") + kStops + QStringLiteral("\n\nBe aware of suspicious links\n") +
           kSuspicious;
}

}  // namespace velm::app
