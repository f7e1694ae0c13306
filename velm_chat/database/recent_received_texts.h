#pragma once

#include "velm_chat/database/sqlite.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace velm::chat {

class ChatDatabase;
class WrittenRows;

// The newest received texts of an account after a time bound, kept between reads: a read
// after writes the connection's update hook named reads those rows alone instead of every
// recent text again (a catch-up stores a page of 200 rows, then reads this list). Anything
// the hook may have missed, a change to a kept row of a full list, a list read inside a
// transaction or more written rows than one list holds read the whole list again. The
// answer is always the whole read's, in its order.
class RecentReceivedTexts {
public:
    static constexpr int kLimit = 300;

    RecentReceivedTexts();
    ~RecentReceivedTexts();
    RecentReceivedTexts(const RecentReceivedTexts&) = delete;
    RecentReceivedTexts& operator=(const RecentReceivedTexts&) = delete;

    // Ids, newest first, of the texts from others than userId, not deleted, whose time is
    // after `since` and whose stored text is not before `dayBefore`. Throws what SQLite threw.
    QStringList read(ChatDatabase& db, const QString& userId, const QString& dayBefore, const sqlite::SqlValue& since);
    // The whole read's statement: (own user id, the day text before its bound, its bound).
    static const QString& wholeReadSql();
    // How many reads read the whole list.
    qint64 wholeReads() const { return wholeReads_; }

private:
    struct Row {
        qint64 rowid = 0;
        double instant = 0;
        QString id;
        QByteArray createdAt;  // as stored, UTF-8
    };
    bool applyWritten(ChatDatabase& db, const QString& userId, const QString& dayBefore, const sqlite::SqlValue& since);
    void readWhole(ChatDatabase& db, const QString& userId, const QString& dayBefore, const sqlite::SqlValue& since);

    std::weak_ptr<ChatDatabase> db_;
    std::unique_ptr<WrittenRows> written_;
    QString userId_;
    // The bounds of the last read: rows they left out stay out only while they never move back.
    double after_ = 0;
    QByteArray dayBefore_;
    qint64 schemaVersion_ = -1;
    bool kept_ = false;
    std::vector<Row> rows_;  // newest first, then the later rowid first
    qint64 wholeReads_ = 0;
};

}  // namespace velm::chat
