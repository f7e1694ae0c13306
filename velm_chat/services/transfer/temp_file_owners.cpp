#include "velm_chat/services/transfer/temp_file_owners.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFileInfo>

namespace velm::chat::temp_file_owners {

namespace {

QString wantedSql(const QString& statusColumn, const QStringList& statuses) {
    QStringList marks;
    for (qsizetype i = 0; i < statuses.size(); ++i) marks << QStringLiteral("?");
    return QStringLiteral("SELECT 1 FROM messages WHERE id = ? AND ") + statusColumn + QStringLiteral(" IN (") +
           marks.join(QLatin1Char(',')) + QStringLiteral(") LIMIT 1");
}

sqlite::SqlParams paramsOf(const QString& messageId, const QStringList& statuses) {
    sqlite::SqlParams params{sqlite::SqlValue(messageId)};
    for (const QString& s : statuses) params.emplace_back(s);
    return params;
}

}  // namespace

bool isWantedByAnyAccount(const QString& messageId, const QString& statusColumn, const QStringList& statuses) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) throw NoChatSession::instance();
    const QString sql = wantedSql(statusColumn, statuses);
    const sqlite::SqlParams params = paramsOf(messageId, statuses);
    if (!session->db().select(sql, params).empty()) return true;
    const QFileInfo own(session->file());
    const QDir folder = own.dir();
    for (const QFileInfo& other : folder.entryInfoList({QStringLiteral("velm_chat_*.db")}, QDir::Files)) {
        if (other.fileName() == own.fileName()) continue;
        try {
            sqlite::Connection reader(other.absoluteFilePath(), sqlite::OpenMode::readOnly);
            if (!reader.select(sql, params).empty()) return true;
        } catch (...) {
            Logger::warning(QStringLiteral("Temp sweep: could not read ") + other.fileName() + QStringLiteral(" — keeping ") +
                            messageId + QStringLiteral("'s file"));
            return true;
        }
    }
    return false;
}

}  // namespace velm::chat::temp_file_owners
