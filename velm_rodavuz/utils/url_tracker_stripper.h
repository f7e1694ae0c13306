#pragma once

#include <QString>
#include <QList>
#include <QPair>
#include <QStringList>

namespace velm::app {

// A text checked for tracking parameters: the input as given, its cleaned form (the input
// itself when none was found) and whether any was found.
struct TrackerCheckResult {
    QString original;
    QString cleaned;
    bool hadTrackers = false;
};

// One link: "https://" in front when it has no scheme, then the address without its tracking
// query parameters. Anything that does not parse or decode comes back unchanged, untracked.
TrackerCheckResult checkAndStripTrackers(const QString& text);
// The links of a text in order: addresses with a scheme, "www." words and bare domains with
// a known ending, each up to the next white space.
QStringList extractUrlsFromText(const QString& text);
// The text with every link that carries trackers replaced by its cleaned form.
QString processTextLinksForTrackers(const QString& text);
// The tracker names shown to the user, by the service that sets them, in display order.
using TrackerGroups = QList<QPair<QString, QStringList>>;
const TrackerGroups& getTrackingParamsGroupedForDisplay();

}  // namespace velm::app
