/*
 * Writes single-message flags as partial updates: each change object carries the columns to set
 * plus a new updatedAt, and message_row::update applies it by id. The listen state is computed
 * from the stored row, so it is read through the DatabaseService and written back inside one
 * transaction. Announcement and listen failures end in the log, while a failed star write reaches
 * the caller.
 */
#include "velm_chat/services/data/message_flags.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

// The cast is unchecked: it holds only while this object is the base part of a DatabaseService.
DatabaseService& MessageFlags::service() { return static_cast<DatabaseService&>(*this); }

void MessageFlags::setMessageAnnouncementFlag(const QString& messageId, bool flag) {
    try {
        MessagesCompanion change;
        change.isAnnouncement = flag;
        change.updatedAt = core::DateTime::now();
        message_row::update(messageId, change);
    } catch (...) {
        Logger::error(QStringLiteral("❌ setMessageAnnouncementFlag: ") + core::currentExceptionText());
    }
}

void MessageFlags::setMessageStarred(const QString& messageId, bool flag) {
    ChatDatabase& db = ChatSession::requireDb();
    MessagesCompanion change;
    change.isStarred = flag;
    change.updatedAt = core::DateTime::now();
    message_row::update(messageId, change);
    db.notifyTablesChanged();
}

void MessageFlags::updateVoiceLocalListenState(const QString& messageId, qint64 positionMs,
                                               const VoiceListenSave& save) {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        // One transaction: two overlapping saves cannot both read the same maximum.
        db.transaction([&] {
            const auto row = service().getMessageById(messageId);
            if (!row || (row->type != u"voice" && row->type != u"audio")) return;
            const qint64 duration = row->mediaDuration.value_or(0);
            qint64 position = std::max<qint64>(positionMs, 0);
            // With a duration of 8000 ms, a position of 9500 is stored as 8000. A missing or zero
            // duration sets no cap.
            if (duration > 0 && duration < position) position = duration;
            const qint64 stored = row->voiceLocalMaxPositionMs.value_or(0);
            bool fullyPlayed = row->voiceLocalFullyPlayed;
            qint64 maximum = 0;
            if (save.markFullyPlayed) {
                fullyPlayed = true;
                // A finished message jumps to its full duration, whatever position came in;
                // without a duration the furthest known position stands.
                maximum = duration > 0 ? duration : std::max(stored, position);
            } else {
                // With 5000 stored, a position of 3000 keeps 5000, but stores 3000 when forced.
                // The fully played flag is carried over from the row either way.
                maximum = save.forceSet ? position : std::max(stored, position);
            }
            MessagesCompanion change;
            change.voiceLocalMaxPositionMs = maximum;
            change.voiceLocalFullyPlayed = fullyPlayed;
            change.updatedAt = core::DateTime::now();
            message_row::update(messageId, change);
        });
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update voice local listen state: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
