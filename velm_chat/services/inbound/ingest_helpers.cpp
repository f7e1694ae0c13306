#include "velm_chat/services/inbound/ingest_helpers.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/multi_device_state.h"
#include "velm_chat/services/inbound/server_time.h"
#include "velm_chat/utils/logger.h"

#include <QStringBuilder>

namespace velm::chat {

core::DateTime IngestHelpers::pendingInviteSentinel() { return core::DateTime::utc(9999, 12, 31); }

IngestHelpers::IngestHelpers(DatabaseService& data, InboundBackend& backend, MultiDeviceState& devices)
    : data_(data), backend_(backend), devices_(devices) {}

QCoro::Task<> IngestHelpers::ensureSenderProfile(QString senderId) {
    if (isSenderProfileSettled(senderId)) co_return;
    auto fetching = fetchSenderProfile(senderId, ChatSession::current());
    co_await std::move(fetching);
}

namespace {

void logSenderProfileFailure(const QString& senderId) {
    Logger::error(QStringLiteral("❌ _ensureSenderProfile failed for ") + senderId + QStringLiteral(": ") +
                  core::currentExceptionText());
}

}  // namespace

bool IngestHelpers::isSenderProfileSettled(const QString& senderId) {
    try {
        const std::optional<User>& user = data_.peekUserById(senderId);
        if (!user) return false;
        Logger::info(QStringLiteral("👤 User already exists locally: ") % user->displayName);
    } catch (...) {
        logSenderProfileFailure(senderId);
    }
    return true;
}

QCoro::Task<> IngestHelpers::fetchSenderProfile(QString senderId, std::shared_ptr<ChatSession> session) {
    try {
        Logger::info(QStringLiteral("🔍 Fetching new sender profile from Supabase: ") + senderId);
        std::optional<QJsonObject> profile;
        try {
            auto fetching = backend_.fetchSenderProfile(senderId);
            profile = co_await std::move(fetching);
        } catch (...) {
            profile.reset();
        }
        if (!session || !ChatSession::stillCurrent(session)) {
            Logger::info(QStringLiteral("⏭️ Sender profile of ") + senderId +
                         QStringLiteral(" not saved — its account is no longer signed in"));
            co_return;
        }
        if (!profile) {
            Logger::info(QStringLiteral("⚠️ Profile fetch failed, creating fallback for ") + senderId);
            data_.upsertUser(QStringLiteral("Unknown Contact"), senderId, true, QStringLiteral("user_") + senderId);
            co_return;
        }
        const QString displayName = profile->value(QStringLiteral("display_name")).toString();
        const QJsonValue usernameValue = profile->value(QStringLiteral("username"));
        const QString username = usernameValue.toString();
        QString shown = QStringLiteral("Unknown Contact");
        if (!displayName.isEmpty()) {
            shown = displayName;
        } else if (!username.isEmpty()) {
            shown = username;
        }
        const QString storedUsername = usernameValue.isString() ? username : QStringLiteral("user_") + senderId;
        data_.upsertUser(shown, senderId, true, storedUsername);
        Logger::info(QStringLiteral("✅ Sender profile saved: ") + senderId + QStringLiteral(" -> ") + shown);
    } catch (...) {
        logSenderProfileFailure(senderId);
    }
}

QCoro::Task<bool> IngestHelpers::shouldReflectOwnMessage(std::optional<QString> createdAt, QString userId) {
    auto reading = devices_.state(userId);
    const MultiDeviceState::State state = co_await std::move(reading);
    if (!state.linked || !state.myLinkedAt || !createdAt) co_return false;
    const auto created = server_time::parseTimestamptzForStorage(*createdAt);
    if (!created) co_return false;
    co_return !created->isBefore(*state.myLinkedAt);
}

QCoro::Task<std::optional<core::DateTime>> IngestHelpers::getOwnJoinedAt(QString conversationId, QString userId) {
    if (auto cached = cachedOwnJoinedAt(conversationId)) co_return *cached;
    std::optional<QJsonObject> row;
    bool fetched = false;
    try {
        auto fetching = backend_.fetchOwnParticipantRow(conversationId, userId);
        row = co_await std::move(fetching);
        fetched = true;
    } catch (...) {
        fetched = false;
    }
    if (!fetched) {
        Logger::warning(QStringLiteral("⚠️ _getOwnJoinedAt: query failed for ") + conversationId +
                        QStringLiteral(" — not caching, not filtering"));
        co_return std::nullopt;
    }
    std::optional<core::DateTime> joinedAt;
    if (row) {
        if (row->value(QStringLiteral("invite_status")).toString() == u"pending") {
            // Not cached: the invitation can be accepted on any screen or on another device
            // of the account, and a cached "pending" would drop every later message.
            co_return pendingInviteSentinel();
        }
        joinedAt = server_time::parseTimestamptzForStorage(row->value(QStringLiteral("joined_at")));
    }
    ownJoinedAtCache_.insert(conversationId, joinedAt);
    co_return joinedAt;
}

std::optional<std::optional<core::DateTime>> IngestHelpers::cachedOwnJoinedAt(const QString& conversationId) const {
    const auto cached = ownJoinedAtCache_.constFind(conversationId);
    if (cached == ownJoinedAtCache_.constEnd()) return std::nullopt;
    return *cached;
}

void IngestHelpers::invalidateOwnJoinedAtCache(const QString& conversationId) { ownJoinedAtCache_.remove(conversationId); }

std::optional<QString> IngestHelpers::peerWithoutLookup(const QString& userId, const QString& senderId) {
    if (senderId != userId) return senderId;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> IngestHelpers::peerForDecrypt(QString conversationId, QString userId,
                                                                  QString senderId) {
    if (auto peer = peerWithoutLookup(userId, senderId)) co_return peer;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    std::optional<Chat> chat;
    try {
        chat = data_.getChatById(conversationId);
    } catch (...) {
        Logger::warning(QStringLiteral("_peerForDecrypt(") + conversationId + QStringLiteral("): local lookup failed: ") +
                        core::currentExceptionText());
    }
    if (chat) {
        if (chat->type != u"direct") co_return std::nullopt;
        const QString peer = chat->participantId.value_or(QString());
        if (!peer.isEmpty() && peer != u"unknown" && peer != userId) co_return peer;
    }
    try {
        auto asking = backend_.fetchDirectPeer(conversationId, userId);
        const std::optional<QString> repaired = co_await std::move(asking);
        if (repaired && !repaired->isEmpty() && *repaired != userId) {
            // The lookup waited: the repair goes only into the account that asked.
            if (chat && ChatSession::stillCurrent(session)) data_.updateChatParticipant(conversationId, *repaired);
            co_return repaired;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("_peerForDecrypt(") + conversationId + QStringLiteral("): repair lookup failed: ") +
                        core::currentExceptionText());
    }
    Logger::warning(QStringLiteral("🔑 PEER: no DM peer resolvable for ") + conversationId +
                    QStringLiteral(" — refusing to decrypt rather than deriving a self-with-self secret"));
    co_return std::nullopt;
}

}  // namespace velm::chat
