#pragma once

#include "core/date_time.h"

#include <QList>
#include <QString>

#include <exception>

namespace velm::chat {
struct LinkedDevice;
}

namespace velm::app::linking_texts {

inline const QString kExpired =
    QStringLiteral("The linking code expired before this finished. Start again to get a new one.");
inline const QString kDropped = QStringLiteral(
    "The connection dropped before linking finished. Nothing was changed on this device. Check your internet and try "
    "again.");
inline const QString kStopped = QStringLiteral(
    "Linking stopped before it finished, so nothing was changed. Keep both screens open and try again.");
inline const QString kNotFinished = QStringLiteral("Linking did not finish and nothing was changed. Please try again.");

// 179 s reads "2:59"; the minutes are not padded.
QString mmss(qint64 ms);

// A failure as the linking screens tell it: a state error's or format error's own
// sentence, or the fixed sentence its text's words point to.
struct Failure {
    QString message;
    QString detail;  // the error's text when the message is a fixed one
};
// The new device's reading: expiry words first, then connection words, then cancellation.
Failure fromThrownOnNewDevice(std::exception_ptr error);
// The existing device's reading (`_explain`).
QString explainOnExistingDevice(std::exception_ptr error);

// The device's name as the list shows it.
QString deviceDisplayName(const chat::LinkedDevice& device);
QString lastSeenLabel(const core::DateTime& now, const core::DateTime& lastSeen);
QString linkedLabel(const chat::LinkedDevice& device);
// This device first, the others by last use, newest first.
QList<chat::LinkedDevice> sortedForList(QList<chat::LinkedDevice> devices);

}  // namespace velm::app::linking_texts
