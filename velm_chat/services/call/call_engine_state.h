#pragma once

#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_peer_connection.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace velm::chat {

// The state of the engine's call that its units share: the engine owns it, each unit reads
// and writes only the parts its work needs.
struct CallEngineState {
    static constexpr int kBoundedIds = 200;

    std::optional<QString> userId;
    bool disposed = false;
    QString deviceInstanceId;
    std::optional<Call> current;
    std::unique_ptr<CallPeerConnection> pc;
    // Bumped with each connection dropped: a step that finds it changed stops.
    int pcGeneration = 0;
    std::optional<SessionDescription> pendingRemoteOffer;
    std::optional<QString> localOfferSdp;
    std::optional<QString> lastRemoteOfferSdp;
    bool answering = false;
    bool speakerOn = false;
    // Whether the proximity screen lock is held.
    bool proximityActive = false;
    QList<QString> tornDownCallIds;
    QList<QString> dismissedRings;

    bool isCurrentLive(const QString& callId) const {
        return current && current->id == callId && current->state != CallState::ended;
    }

    static void addBounded(QList<QString>& ids, const QString& id) {
        if (ids.contains(id)) return;
        ids.append(id);
        while (ids.size() > kBoundedIds) ids.removeFirst();
    }
};

}  // namespace velm::chat
