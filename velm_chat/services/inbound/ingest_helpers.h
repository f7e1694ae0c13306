#pragma once

#include "core/date_time.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;
class DatabaseService;
class InboundBackend;
class MultiDeviceState;

// The decisions ingest takes with state of their own: the sender's profile row, whether an
// own message sent from another device is shown here, the time from which the user may see
// a group's messages, and the peer a direct message is decrypted with.
class IngestHelpers {
public:
    // The joined-at time of a conversation whose invitation is still pending: later than
    // every message.
    static core::DateTime pendingInviteSentinel();

    IngestHelpers(DatabaseService& data, InboundBackend& backend, MultiDeviceState& devices);

    // A users row for the sender: fetched once (3 s), a fallback row when that fails. Never throws.
    QCoro::Task<> ensureSenderProfile(QString senderId);
    // The local half of ensureSenderProfile, answered at once: true (after its log line) when
    // nothing is left to fetch. Never throws.
    bool isSenderProfileSettled(const QString& senderId);
    // The fetching half, for a caller that was told the profile is not settled. The row is
    // written only while the session it was fetched for is still installed.
    QCoro::Task<> fetchSenderProfile(QString senderId, std::shared_ptr<ChatSession> session);
    // True when this device is linked to a multi-device account and the message was
    // created at or after this device's link time.
    QCoro::Task<bool> shouldReflectOwnMessage(std::optional<QString> createdAt, QString userId);
    // The user's own joined-at time in the conversation (UTC), cached per conversation;
    // none when no limit is known. A failed lookup is not cached. Never throws.
    QCoro::Task<std::optional<core::DateTime>> getOwnJoinedAt(QString conversationId, QString userId);
    // getOwnJoinedAt's answer when it is cached; none when it must be looked up.
    std::optional<std::optional<core::DateTime>> cachedOwnJoinedAt(const QString& conversationId) const;
    void invalidateOwnJoinedAtCache(const QString& conversationId);
    // The sender for another user's message; for an own one the direct chat's other member
    // (repairing the local chat's peer), none in groups or when none can be found. Never the
    // user himself.
    QCoro::Task<std::optional<QString>> peerForDecrypt(QString conversationId, QString userId, QString senderId);
    // peerForDecrypt's answer when it needs no lookup: the sender of another user's message.
    static std::optional<QString> peerWithoutLookup(const QString& userId, const QString& senderId);

private:
    DatabaseService& data_;
    InboundBackend& backend_;
    MultiDeviceState& devices_;
    QHash<QString, std::optional<core::DateTime>> ownJoinedAtCache_;
};

}  // namespace velm::chat
