#pragma once

#include "velm_chat/services/call/call_peer_connection.h"

#include <QtGlobal>

#include <optional>

namespace velm::chat {

// Whether a connection that its ICE agent calls connected still receives audio. This agent
// keeps a nominated pair "connected" after its path went away (an address removed, a link
// down), so the connection reports what silence means instead: disconnected after
// kSilentSamplesToDisconnect samples without inbound audio bytes, failed after
// kSilentSamplesToFail, and connected again once bytes arrive. Nothing is reported before
// the first audio arrived, nor while the agent itself reports anything but connected.
class InboundAudioWatch {
public:
    static constexpr int kSilentSamplesToDisconnect = 2;
    static constexpr int kSilentSamplesToFail = 5;

    // The agent's own report: it overrides what silence said.
    void agentReported(PeerConnectionState state) {
        agentConnected_ = state == PeerConnectionState::connected;
        silentSamples_ = 0;
        reported_.reset();
    }

    // One statistics sample's inbound audio total; the state to report when it changes.
    std::optional<PeerConnectionState> sampled(qint64 inboundTotal) {
        const bool grew = inboundTotal > lastInbound_;
        lastInbound_ = inboundTotal;
        if (!agentConnected_) return std::nullopt;
        if (grew) {
            heard_ = true;
            silentSamples_ = 0;
            if (!reported_) return std::nullopt;
            reported_.reset();
            return PeerConnectionState::connected;
        }
        if (!heard_) return std::nullopt;
        ++silentSamples_;
        std::optional<PeerConnectionState> next;
        if (silentSamples_ == kSilentSamplesToDisconnect) next = PeerConnectionState::disconnected;
        if (silentSamples_ == kSilentSamplesToFail) next = PeerConnectionState::failed;
        if (next) reported_ = next;
        return next;
    }

private:
    bool agentConnected_ = false;
    bool heard_ = false;
    qint64 lastInbound_ = 0;
    int silentSamples_ = 0;
    std::optional<PeerConnectionState> reported_;  // what silence reported, none while audio flows
};

}  // namespace velm::chat
