/*
 * Supplies the database tests with a ready environment and sample rows. The fixture builds a
 * ChatDatabase for account A inside temporary folders, and its static builders return companions
 * that a test can insert or change first. Numbers make the rows predictable: the same number gives
 * the same key, which a test can use to provoke a duplicate.
 */
#pragma once

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/tables/messages_table.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QString>

#include <memory>
#include <ostream>


namespace velm::chat::sqlite {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SqlValue.
inline void PrintTo(const SqlValue& v, std::ostream* os) { *os << v.debugText().toStdString(); }
}  // namespace velm::chat::sqlite

namespace velm::test {

inline const QString kOwnerA = QStringLiteral("11111111-1111-4111-8111-111111111111");
inline const QString kOwnerB = QStringLiteral("22222222-2222-4222-8222-222222222222");
inline const QString kChat1 = QStringLiteral("c0000000-0000-4000-8000-000000000001");
inline const QString kChat2 = QStringLiteral("c0000000-0000-4000-8000-000000000002");

// A 36-character id built from a number: "m0000000-0000-4000-8000-000000000042".
inline QString testId(char prefix, int n) {
    // Pads n to twelve decimal digits, so 42 becomes 000000000042 and ids sort as text in number
    // order.
    return QString(QLatin1Char(prefix)) + QStringLiteral("0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Temporary folders, a fake clock and a database of account A in them.
class ChatDbFixture {
public:
    ChatDbFixture() : db(std::make_shared<chat::ChatDatabase>(chat::AccountId(kOwnerA))) {}

    QString dbPath() const { return QDir(dirs.folders()->applicationSupport()).filePath("velm_chat_" + kOwnerA + ".db"); }

    static chat::MessagesCompanion message(int n, const QString& chat = kChat1, const QString& sender = kOwnerA) {
        auto m = chat::MessagesCompanion::insert(testId('m', n), chat, sender, "text", "sent", "{}", "[]", "[]");
        m.content = QStringLiteral("message %1").arg(n);
        m.sequenceNumber = qint64(n);
        return m;
    }

    static chat::ChatsCompanion direct(const QString& id, const QString& peer) {
        auto c = chat::ChatsCompanion::insert(id, "direct", "[\"" + peer + "\"]", "{}", "[]", "{}");
        c.participantId = peer;
        return c;
    }

    static chat::UsersCompanion user(int n, const QString& username) {
        return chat::UsersCompanion::insert(testId('u', n), username, username, "system");
    }

    // Members are destroyed in reverse order, so db goes before the folders that hold its file.
    TempDir dirs;
    FakeClockScope clock;
    std::shared_ptr<chat::ChatDatabase> db;
};

}  // namespace velm::test
