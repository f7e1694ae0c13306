/*
 * Keeps two capped lists per user id in the preferences store, as JSON arrays of text: the times
 * of recent attempts and the codes already used. chargeAttempt reads, prunes and rewrites the
 * first as a sliding one-hour window, while codeWasUsed and markCodeUsed query and extend the
 * second. Nothing is cached between calls. A list that can't be read is logged and doesn't block
 * the caller.
 */
#include "velm_chat/services/identity/provisioning_limits.h"

#include "core/clock.h"
#include "core/date_time.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace velm::chat::provisioning_limits {

namespace {

constexpr qint64 kHourMicros = 3600000000LL;

// A missing key yields an empty list, but text that doesn't parse to a JSON array throws, so
// callers can tell a damaged entry from a first use. Elements that aren't strings are dropped.
QStringList readList(const QString& key) {
    const auto text = platform::Preferences::instance().getString(key);
    QStringList out;
    if (!text) return out;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isArray()) throw std::runtime_error("stored list is not a JSON array");
    for (const auto& v : doc.array()) {
        if (v.isString()) out << v.toString();
    }
    return out;
}

void writeList(const QString& key, const QStringList& list) {
    platform::Preferences::instance().setString(
        key, QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact)));
}

}  // namespace

QString attemptsKey(const QString& userId) { return QStringLiteral("velm_provisioning_attempts_") + userId; }
QString usedCodesKey(const QString& userId) { return QStringLiteral("velm_provisioning_used_rids_") + userId; }

bool chargeAttempt(const QString& userId) {
    try {
        const qint64 now = core::clock().nowMicros();
        QStringList kept;
        for (const QString& entry : readList(attemptsKey(userId))) {
            // DateTime reads a text without a zone as local; an attempt time is UTC.
            QString text = entry.trimmed();
            // The date's own hyphens sit at indexes 4 and 7, whereas the one in an offset such as
            // -05:00 comes at 19 or later, after the seconds.
            const bool zoned = text.endsWith(u'Z') || text.contains(u'+') || text.lastIndexOf(u'-') > 9;
            if (!zoned) text += u'Z';
            const auto at = core::DateTime::tryParse(text);
            if (!at) continue;
            if (now - at->microsecondsSinceEpoch() < kHourMicros) kept << entry;
        }
        // With ten entries left in the window the start is refused and the pruned list isn't
        // written; with nine, this attempt becomes the tenth.
        if (kept.size() >= kStartsPerHour) return false;
        kept << core::DateTime::fromMicrosecondsSinceEpoch(now, true).toIso8601String();
        writeList(attemptsKey(userId), kept);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("PROVISION: attempt counter unavailable (") + QString::fromUtf8(e.what()) +
                        QStringLiteral(") — allowing"));
    }
    return true;
}

bool codeWasUsed(const QString& userId, const QString& code) {
    try {
        return readList(usedCodesKey(userId)).contains(code);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("PROVISION: used-code list unavailable (") + QString::fromUtf8(e.what()) +
                        QStringLiteral(") — allowing"));
        return false;
    }
}

void markCodeUsed(const QString& userId, const QString& code) {
    if (userId.isEmpty() || code.isEmpty()) return;
    try {
        QStringList list = readList(usedCodesKey(userId));
        if (list.contains(code)) return;
        // Appending keeps the oldest code at the front, so a 51st entry pushes that one out. A
        // code already listed has returned above and keeps its place.
        list << code;
        while (list.size() > kUsedCodesKept) list.removeFirst();
        writeList(usedCodesKey(userId), list);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("PROVISION: used-code list not updated (") + QString::fromUtf8(e.what()) + u')');
    }
}

}  // namespace velm::chat::provisioning_limits
