/*
 * Measures how much of the shared fallback database belongs to one account. detect() opens the
 * file read-only, ties conversations to the owner id by membership, by sent messages or by the
 * chat that bears the owner's own id, and then counts messages on that basis. A count query that
 * fails is logged and reads as zero, while a failure to open the file ends the scan with a report
 * that carries the error. fingerprint() stands apart: it looks only at file sizes and times,
 * without opening the database.
 */
#include "velm_chat/database/fallback_rescue.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "platform/app_folders.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStringList>

namespace velm::chat {

namespace {
QString fallbackPath() {
    return QDir(platform::AppFolders::instance().applicationSupport())
        .filePath(QStringLiteral("velm_chat_shared_fallback.db"));
}

// Zero for a missing file lets the caller add the WAL and shared-memory sizes without asking first
// whether those files are there.
qint64 lengthIfPresent(const QString& path) {
    QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// The first column of the first row as an integer; 0 for no row, for text that is not a
// number, and for a failing query (logged).
qint64 scalar(sqlite::Connection& db, const QString& sql, const sqlite::SqlParams& params = {}) {
    try {
        const auto rows = db.select(sql, params);
        if (rows.empty() || rows.front().size() == 0) return 0;
        const sqlite::SqlValue& v = rows.front().at(0);
        if (v.isInteger()) return v.toInteger();
        // A count held as text still works: "12" gives 12, while "12.5" does not parse as a whole
        // number and gives 0.
        const QString text = v.isText() ? v.toText() : v.debugText();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        return ok ? n : 0;
    } catch (...) {
        Logger::warning(QStringLiteral("[RESCUE] query failed (") + core::currentExceptionText() + QStringLiteral("): ") +
                        sql);
        return 0;
    }
}

// Conversation ids in the order they were found.
class OrderedIds {
public:
    // A repeated id keeps its first place. The set answers the lookup and the list keeps the
    // order, so an id is bound once in the queries built from it.
    void add(const QString& id) {
        if (seen_.contains(id)) return;
        seen_.insert(id);
        ids_ << id;
    }
    const QStringList& ids() const { return ids_; }

private:
    QSet<QString> seen_;
    QStringList ids_;
};

QString idText(const sqlite::SqlValue& v) { return v.isText() ? v.toText() : v.debugText(); }

// An element that is not a string is compared by its JSON text, so the number 42 in a list matches
// the owner "42".
QString elementText(const QJsonValue& v) {
    return v.isString() ? v.toString() : QString::fromUtf8(core::compactJson(v));
}

// Whether the participant list names the owner; false for anything but a JSON list.
bool listsMember(const sqlite::SqlValue& participants, const QString& owner) {
    // The checks run from cheap to costly, and malformed JSON counts as not listing the owner, so
    // such a group is left out of the report.
    if (!participants.isText() || participants.toText().isEmpty()) return false;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(participants.toText().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return false;
    for (const QJsonValue& member : doc.array()) {
        if (elementText(member) == owner) return true;
    }
    return false;
}
}  // namespace

bool FallbackRescueReport::hasAccountData() const {
    // Messages in total and undecidable chats do not count here: a file with 500 messages, none of
    // them tied to the account, gives false.
    return exists && !error && (recoverableMessages >= 1 || hasNoteToSelf || groupCount >= 1 || directCount >= 1);
}

QString FallbackRescueReport::summary() const {
    if (!exists) return QStringLiteral("No stranded fallback file.");
    // The error is tested before hasAccountData(), which is also false for a failed scan and would
    // make an unreadable file read as one with nothing for the account.
    if (error) return QStringLiteral("Fallback file present but unreadable: ") + *error;
    // Rounds to the nearest KB: 1535 bytes give 2047 / 1024 = 1, and 1536 bytes give 2048 / 1024 =
    // 2.
    const QString kb = QString::number((sizeBytes + 512) / 1024);
    if (!hasAccountData()) {
        return QStringLiteral("Fallback file present (") + kb + QStringLiteral("KB, ") + QString::number(totalMessages) +
               QStringLiteral(" msgs) — nothing attributable to this account.");
    }
    QString text = QStringLiteral("Fallback file present (") + kb + QStringLiteral("KB): ") +
                   QString::number(recoverableMessages) + QStringLiteral(" recoverable messages, ") +
                   QString::number(groupCount) + QStringLiteral(" group(s), ") + QString::number(directCount) +
                   QStringLiteral(" DM(s)");
    if (hasNoteToSelf) text += QStringLiteral(", Note-to-Self");
    if (undecidableCount >= 1) text += QStringLiteral(", ") + QString::number(undecidableCount) + QStringLiteral(" undecidable offline");
    if (multiAccount) text += QStringLiteral(" [multi-account file]");
    return text;
}

QCoro::Task<std::optional<QString>> FallbackRescue::fingerprint() {
    try {
        const QString path = fallbackPath();
        const QFileInfo file(path);
        if (!file.exists()) co_return std::nullopt;
        qint64 size = file.size();
        const QDateTime modified = file.lastModified();
        // The throw ends in the catch below, so a file without a valid time gives "unknown"
        // instead of a misleading time.
        if (!modified.isValid()) throw std::runtime_error("no modification time for " + path.toStdString());
        qint64 time = modified.toMSecsSinceEpoch();
        // In WAL mode new writes can sit in this file while the main one stays as it was, so both
        // count. A main file of 4096 bytes at time 1000 with a WAL of 512 bytes at time 2000 gives
        // "4608:2000".
        const QFileInfo wal(path + QStringLiteral("-wal"));
        if (wal.exists()) {
            size += wal.size();
            time = std::max(time, wal.lastModified().toMSecsSinceEpoch());
        }
        co_return QString::number(size) + QLatin1Char(':') + QString::number(time);
    } catch (...) {
        Logger::warning(QStringLiteral("[RESCUE] fingerprint failed: ") + core::currentExceptionText());
        co_return QStringLiteral("unknown");
    }
}

QCoro::Task<FallbackRescueReport> FallbackRescue::detect(AccountId account) {
    // Declared outside the try so that the catch can reach it too: both ways out close the
    // connection before the report is returned.
    std::unique_ptr<sqlite::Connection> db;
    try {
        const QString path = fallbackPath();
        if (!QFileInfo::exists(path)) co_return FallbackRescueReport{};
        FallbackRescueReport report;
        report.exists = true;
        report.sizeBytes = QFileInfo(path).size() + lengthIfPresent(path + QStringLiteral("-wal")) +
                           lengthIfPresent(path + QStringLiteral("-shm"));
        // Only read: a read-write handle would fold the WAL into the file when it closes.
        db = std::make_unique<sqlite::Connection>(path, sqlite::OpenMode::readOnly);
        const QString owner = account.owner();

        const qint64 total = scalar(*db, QStringLiteral("SELECT COUNT(*) FROM messages"));
        const qint64 mine = scalar(*db, QStringLiteral("SELECT COUNT(*) FROM messages WHERE sender_id = ?"), {owner});
        // A chat whose id is the owner's own id is the note to self.
        const bool notes = scalar(*db, QStringLiteral("SELECT COUNT(*) FROM chats WHERE id = ?"), {owner}) >= 1;
        OrderedIds attributable;

        // Each scan has its own try, so a failure here is logged and the direct chats are still
        // looked at.
        try {
            for (const auto& row : db->select(QStringLiteral("SELECT id, participant_ids FROM chats WHERE type = 'group'"))) {
                if (!listsMember(row.value(QStringLiteral("participant_ids")), owner)) continue;
                ++report.groupCount;
                attributable.add(idText(row.value(QStringLiteral("id"))));
            }
        } catch (...) {
            Logger::warning(QStringLiteral("[RESCUE] group scan failed: ") + core::currentExceptionText());
        }

        try {
            // A direct chat is tied to the account only by a message the owner sent in it. One
            // where the owner only received cannot be told from another account's chat, so it is
            // counted as undecidable.
            QSet<QString> sentIn;
            for (const auto& row : db->select(
                     QStringLiteral("SELECT DISTINCT conversation_id FROM messages WHERE sender_id = ?"), {owner})) {
                const sqlite::SqlValue& id = row.at(0);
                if (id.isText() && !id.toText().isEmpty()) sentIn.insert(id.toText());
            }
            for (const auto& row : db->select(QStringLiteral("SELECT id FROM chats WHERE type = 'direct'"))) {
                const QString id = idText(row.at(0));
                // The note to self may be stored as a direct chat; it is reported by its own flag
                // and joins the ids after this scan.
                if (id == owner) continue;
                if (sentIn.contains(id)) {
                    ++report.directCount;
                    attributable.add(id);
                } else {
                    ++report.undecidableCount;
                }
            }
        } catch (...) {
            Logger::warning(QStringLiteral("[RESCUE] direct scan failed: ") + core::currentExceptionText());
        }

        if (notes) attributable.add(owner);

        // With no attributable conversation, only the owner's own messages count. Otherwise the
        // sum has two parts that cannot overlap: every message in the attributable conversations,
        // and the owner's messages elsewhere. With 10 messages in those conversations, 4 of them
        // the owner's, and 3 more sent elsewhere, the result is 10 + 3 = 13.
        qint64 recoverable = mine;
        const QStringList& ids = attributable.ids();
        if (!ids.isEmpty()) {
            const sqlite::SqlParams inIds(ids.begin(), ids.end());
            const QString placeholders = sqlite::placeholders(ids.size());
            // The owner comes first because the sender's placeholder stands before the id list in
            // the second query; parameters bind by position.
            sqlite::SqlParams senderAndIds{owner};
            senderAndIds.insert(senderAndIds.end(), inIds.begin(), inIds.end());
            recoverable =
                scalar(*db, QStringLiteral("SELECT COUNT(*) FROM messages WHERE conversation_id IN (") + placeholders +
                                QLatin1Char(')'),
                       inIds) +
                scalar(*db,
                       QStringLiteral("SELECT COUNT(*) FROM messages WHERE sender_id = ? AND conversation_id NOT IN (") +
                           placeholders + QLatin1Char(')'),
                       senderAndIds);
        }

        const qint64 currentUsers = scalar(*db, QStringLiteral("SELECT COUNT(DISTINCT id) FROM users WHERE is_current_user = 1"));
        const qint64 senders = scalar(*db, QStringLiteral("SELECT COUNT(DISTINCT sender_id) FROM messages"));

        report.totalMessages = total;
        report.recoverableMessages = recoverable;
        report.hasNoteToSelf = notes;
        // Two users marked as current settle it. Failing that, messages must be left over and at
        // least three senders present: 100 messages with 60 recoverable gives true for 3 senders
        // and false for 2.
        report.multiAccount = currentUsers >= 2 || (total >= 1 && recoverable < total && senders >= 3);
        Logger::warning(QStringLiteral("[RESCUE] ") + report.summary());
        db.reset();
        co_return report;
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("[RESCUE] detect failed: ") + error + QStringLiteral("\n"));
        db.reset();
        // A fresh report keeps half-finished counts from standing beside the error, and exists is
        // set so that summary() speaks of an unreadable file, not of a missing one.
        FallbackRescueReport failed;
        failed.exists = true;
        failed.error = error;
        co_return failed;
    }
}

}  // namespace velm::chat
