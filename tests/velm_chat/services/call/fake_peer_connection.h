#pragma once

#include "velm_chat/services/call/call_peer_connection.h"

#include <QStringList>

#include <functional>
#include <stdexcept>

namespace velm::test {

// A peer connection without media: descriptions are texts, and the test says when it
// gathers a candidate or connects.
class FakePeerConnection final : public chat::CallPeerConnection {
public:
    QCoro::Task<> initialize(QJsonArray) override {
        ++initialized;
        // The hook may end the call, and so delete this connection: nothing of it is read after.
        const QString error = initializeError;
        if (onInitialize) onInitialize();
        if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
        co_return;
    }
    QCoro::Task<chat::SessionDescription> createOffer() override {
        state = "have-local-offer";
        co_return chat::SessionDescription{"offer-sdp", "offer"};
    }
    QCoro::Task<chat::SessionDescription> createAnswer() override {
        state = "stable";
        co_return chat::SessionDescription{"answer-sdp", "answer"};
    }
    QCoro::Task<chat::SessionDescription> restartIce() override {
        state = "have-local-offer";
        co_return chat::SessionDescription{"restart-sdp", "offer"};
    }
    QCoro::Task<> setRemoteDescription(chat::SessionDescription d) override {
        remote << d.sdp;
        state = d.type == "offer" ? "have-remote-offer" : "stable";
        co_return;
    }
    QCoro::Task<> addRemoteCandidate(chat::IceCandidate c) override {
        candidates << c.candidate;
        co_return;
    }
    std::optional<QString> signalingState() const override { return state; }
    void setMicMuted(bool muted) override {
        this->muted = muted;
        mutes << muted;
    }
    void dispose() override {
        if (disposed) *disposed = true;
    }

    // When set, initialize fails with it, as a connection without a microphone does.
    QString initializeError;
    // Runs while the connection opens its microphone.
    std::function<void()> onInitialize;
    int initialized = 0;
    QString state = "stable";
    QStringList remote, candidates;
    bool muted = false;
    QList<bool> mutes;
    bool* disposed = nullptr;  // outlives the connection, which the engine deletes
};

}  // namespace velm::test
