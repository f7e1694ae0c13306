#pragma once

#include "core/clock.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// A group member published a new key or left: this device rotates the group to a new key
// epoch wrapped for the members there are now, loads it and opens again the conversation's
// messages that were still undecryptable. Signals come live from the realtime channel and,
// at start and after a reconnect, from the last 24 hours; the handled ids are kept per
// account, and a 20 s window per conversation merges bursts into one rotation. A departure
// merged into another rotation's window is checked again once the window ends, so the member
// who left never keeps the current key. Main thread only.
class PeerRekeySignals {
public:
    static constexpr qint64 kCatchUpWindowSeconds = 86400;
    static constexpr int kCatchUpLimit = 80;
    static constexpr qint64 kCoalesceMs = 20000;
    static constexpr int kHandledLimit = 300;
    static inline const QString kRotationReason = QStringLiteral("peer_rekey");
    static inline const QString kLeave = QStringLiteral("leave");

    struct Deps {
        SignedInUserSource signedIn;
        // Whether the chat library finished its start; none: yes.
        std::function<bool()> ready;
        // "id, conversation_id, affected_user_id, public_key_id" of the signals created at or
        // after that time, newest first, at most 80; throws on failure. None: the backend's.
        std::function<QCoro::Task<QJsonArray>(QString sinceIso)> fetchRecentSignals;
        // The conversation's active members on the server. None: the backend's.
        std::function<QCoro::Task<QStringList>(QString conversationId)> activeMembers;
        // Rotates the group to a new epoch for these members; answers the epoch in force.
        std::function<QCoro::Task<qint64>(QStringList members, QString actorId, QString conversationId, QString reason)>
            rotate;
        // Drops the conversation's cached group keys and loads that epoch's key.
        std::function<QCoro::Task<>(QString conversationId, QString userId, qint64 epoch)> adoptEpoch;
        // Opens again the conversation's stored messages that did not decrypt.
        std::function<QCoro::Task<>(QString conversationId)> retryStale;
    };

    explicit PeerRekeySignals(Deps deps);
    ~PeerRekeySignals();
    PeerRekeySignals(const PeerRekeySignals&) = delete;
    PeerRekeySignals& operator=(const PeerRekeySignals&) = delete;

    // A live signal; started, not awaited.
    void onSignal(QJsonObject signal, QString userId);
    QCoro::Task<> handleGroupPeerRekeySignal(QJsonObject signal, QString userId);
    // The signals of the last day that may have been missed, one after another. Never throws.
    QCoro::Task<> catchUpMissedPeerRekeySignals(QString userId);
    // The service's initialize: the windows start afresh.
    void resetWindows();
    // The service's dispose: the handled set is read again when next needed.
    void dispose();

    static QString handledKey(const QString& userId);
    bool isHandled(const QString& userId, const QString& signalId);
    bool recheckPending(const QString& conversationId) const { return rechecks_.count(conversationId) > 0; }

private:
    const QSet<QString>& handled(const QString& userId);
    void markHandled(const QString& userId, const QString& signalId);
    void scheduleRecheck(const QString& conversationId, const QJsonObject& signal, const QString& userId,
                         qint64 afterMs);

    Deps deps_;
    QHash<QString, qint64> lastRekeyAtMs_;  // monotonic, per conversation
    std::optional<QString> handledUser_;
    QSet<QString> handled_;
    QStringList handledOrder_;
    // One pending re-check per conversation of a departure merged into a window.
    std::map<QString, core::TimerHandle> rechecks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
