/*
 * Turns exceptions, device records and times into the sentences the linking screens show. Both
 * failure readers first ask ownSentence() whether the error carries wording of its own, and only
 * otherwise search its lower-cased text for telling words. The functions keep no state. The
 * current time is passed in, so a caller can label a whole list against one instant, and dates are
 * shown in local time through the default QLocale.
 */
#include "velm_rodavuz/screens/linking/linking_texts.h"

#include "velm_chat/services/identity/device_naming.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/utils/state_error.h"

#include <QLocale>

#include <algorithm>

namespace velm::app::linking_texts {

namespace {

// The search is case-sensitive: callers pass lower-cased text, and the words must be lower case
// too.
bool containsAny(const QString& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.contains(QLatin1String(w)); });
}

// The sentence a state or format error carries; empty for any other error.
QString ownSentence(std::exception_ptr error, QString& text) {
    // Rethrowing is how an exception_ptr is examined by type. The two specific errors come before
    // std::exception, because a handler for a base class placed first would take the errors
    // derived from it.
    try {
        std::rethrow_exception(error);
    } catch (const chat::ProvisioningFormatError& e) {
        text = e.sentence();
        return e.sentence().trimmed();
    } catch (const chat::StateError& e) {
        text = QString::fromUtf8(e.what());
        return text.trimmed();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    // Empty sends the caller on to the word search over text, which each handler has filled.
    return {};
}

}  // namespace

// Fractions of a second are cut off and negative times count as zero: 65000 ms gives 65 s and
// "1:05", and -2000 ms gives "0:00".
QString mmss(qint64 ms) {
    const qint64 seconds = std::max<qint64>(0, ms / 1000);
    return QString::number(seconds / 60) + u':' + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

Failure fromThrownOnNewDevice(std::exception_ptr error) {
    QString text;
    const QString own = ownSentence(error, text);
    // The detail stays empty here, since the message already is the error's own text.
    if (!own.isEmpty()) return {own, {}};
    const QString lower = text.toLower();
    // The order decides when several words occur: "connection timed out" reads as expired here,
    // while explainOnExistingDevice() counts timeouts among the connection words and answers
    // kDropped.
    if (containsAny(lower, {"expire", "timeout", "timed out"})) return {kExpired, text};
    if (containsAny(lower, {"network", "connection", "socket", "offline", "host lookup", "unreachable"})) {
        return {kDropped, text};
    }
    if (containsAny(lower, {"closed", "cancel"})) return {kStopped, text};
    return {kNotFinished, text};
}

QString explainOnExistingDevice(std::exception_ptr error) {
    QString text;
    const QString own = ownSentence(error, text);
    // A bare "Cancelled." is not shown as it is; it matches none of the words below and ends as
    // kNotFinished.
    if (!own.isEmpty() && own != QLatin1String("Cancelled.")) return own;
    const QString lower = text.toLower();
    if (containsAny(lower, {"socket", "connection", "network", "unreachable", "timeout", "timed out"})) return kDropped;
    return kNotFinished;
}

QString deviceDisplayName(const chat::LinkedDevice& device) {
    const QString name = device.displayName.value_or(QString()).trimmed();
    if (!name.isEmpty()) return name;
    // A blank name falls back to the platform's name, and that to a fixed text, so the result is
    // never empty.
    const QString kind = chat::device_naming::platformDeviceName(device.platform);
    return kind.isEmpty() ? QStringLiteral("Unknown device") : kind;
}

QString lastSeenLabel(const core::DateTime& now, const core::DateTime& lastSeen) {
    const qint64 d = now.microsecondsSinceEpoch() - lastSeen.microsecondsSinceEpoch();
    // A last use later than now, as when two clocks differ, counts as active.
    if (d < 0) return QStringLiteral("Active now");
    // 60000000 microseconds make a minute, and the rest is cut off: 1 min 59 s gives 1 and "Active
    // now", so the first number shown is 2.
    const qint64 minutes = d / 60000000;
    if (minutes <= 1) return QStringLiteral("Active now");
    if (minutes < 60) return QStringLiteral("Active ") + QString::number(minutes) + QStringLiteral(" minutes ago");
    const qint64 hours = minutes / 60;
    if (hours < 24) {
        return hours == 1 ? QStringLiteral("Active 1 hour ago")
                          : QStringLiteral("Active ") + QString::number(hours) + QStringLiteral(" hours ago");
    }
    // Days are counted as full spans of 24 hours: 47 hours give 1, 48 give 2. From 7 on, the date
    // itself is shown.
    const qint64 days = hours / 24;
    if (days == 1) return QStringLiteral("Last used yesterday");
    if (days < 7) return QStringLiteral("Last used ") + QString::number(days) + QStringLiteral(" days ago");
    return QStringLiteral("Last used ") + QLocale().toString(lastSeen.toQDateTime().toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QString linkedLabel(const chat::LinkedDevice& device) {
    QString text = (device.origin == QLatin1String("link") ? QStringLiteral("Linked ") : QStringLiteral("Added ")) +
                   QLocale().toString(device.linkedAt.toQDateTime().toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
    const QString version = device.appVersion.value_or(QString()).trimmed();
    // A missing or blank version adds nothing, not even the separator.
    if (!version.isEmpty()) text += QStringLiteral(" · velm ") + version;
    return text;
}

QList<chat::LinkedDevice> sortedForList(QList<chat::LinkedDevice> devices) {
    // Devices with the same last use compare as equal, and the stable sort leaves them in the
    // order they came in.
    std::stable_sort(devices.begin(), devices.end(), [](const chat::LinkedDevice& a, const chat::LinkedDevice& b) {
        if (a.isThisDevice != b.isThisDevice) return a.isThisDevice;
        return a.lastSeenAt.microsecondsSinceEpoch() > b.lastSeenAt.microsecondsSinceEpoch();
    });
    return devices;
}

}  // namespace velm::app::linking_texts
