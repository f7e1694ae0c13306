#pragma once

#include <QJsonObject>
#include <QList>

#include <functional>

#include <qcoro/qcorotask.h>

// The media downloads of what a wake-up stored, a few at a time.
namespace velm::chat::background_media {

inline constexpr int kMaxInFlight = 3;

using Download = std::function<QCoro::Task<bool>(QJsonObject item)>;

// min(3, n) workers take the items in order, each exactly once; one item's failure never
// stops the others. Never throws.
QCoro::Task<> runBoundedDownloads(QList<QJsonObject> items, Download download);

// One item: its epoch remembered for the decryption, then the download; a thrown error is
// recorded as the row's failed download.
QCoro::Task<> downloadMedia(QJsonObject item, Download download);

}  // namespace velm::chat::background_media
