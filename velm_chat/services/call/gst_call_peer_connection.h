#pragma once

#include "core/clock.h"
#include "velm_chat/services/call/call_peer_connection.h"
#include "velm_chat/services/call/inbound_audio_watch.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

typedef struct _GstElement GstElement;

namespace velm::chat {

// Where the call's audio comes from and goes to.
struct CallAudioDevices {
    QString source;  // "pulsesrc" or "audiotestsrc"
    QString sink;    // "autoaudiosink" or "fakesink"

    // VELM_CALL_AUDIO=test takes the test tone and a fake sink, =device the sound server;
    // unset, the sound server when one answers, else the test tone. Probed once.
    static CallAudioDevices choose();
};

// A call's media connection over GStreamer's webrtcbin: Opus over RTP, DTLS-SRTP, ICE over
// the given STUN and TURN servers. GStreamer calls back on its own threads; every callback
// is carried to this object's thread as a queued call, and nothing here waits for one.
class GstCallPeerConnection final : public CallPeerConnection {
    Q_OBJECT
public:
    static constexpr qint64 kStatsIntervalMs = 2000;

    explicit GstCallPeerConnection(std::optional<CallAudioDevices> devices = {}, QObject* parent = nullptr);
    ~GstCallPeerConnection() override;

    QCoro::Task<> initialize(QJsonArray iceServers) override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<SessionDescription> restartIce() override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addRemoteCandidate(IceCandidate candidate) override;
    std::optional<QString> signalingState() const override;
    void setMicMuted(bool muted) override;
    void dispose() override;

    // Whether the candidate's connection address can never carry media (loopback,
    // unspecified, site-local fec0::/10).
    static bool isUnreachableCandidate(const QString& line);
    // The ICE user fragment of a description, "?" without one.
    static QString ufragOf(const QString& sdp);
    // The mid of each m-line of a description, in order (empty where it names none).
    static QStringList midsOf(const QString& sdp);
    // The microphone's audio goes through echo cancellation, noise suppression and gain
    // control, and the probe of what the speaker plays is on the received stream.
    bool cancelsEcho() const;
    // The microphone's processing as a pipeline fragment, against the probe of that name.
    static QByteArray voiceProcessing(const QByteArray& probeName);

    struct Shared;

private:
    void requireLive() const;
    // The local description of a new offer or answer, once it is set.
    QCoro::Task<SessionDescription> describe(bool offer);
    // Logs a state change of the kind; false when there is none (or after dispose).
    bool noteStateChange(const char* kind, const QString& name, std::optional<QString>& last, qint64& lastChangeMs);
    void onIceCandidate(int mlineIndex, QString candidate, std::optional<QString> mid);
    void onConnectionState(int state);
    void onIceState(int state);
    // Reports a connected path that stopped carrying audio (see InboundAudioWatch).
    void onInboundSample(qint64 inbound);
    void sampleStats();

    std::optional<CallAudioDevices> devices_;
    std::shared_ptr<Shared> shared_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* volume_ = nullptr;
    GstElement* probe_ = nullptr;
    bool initialized_ = false;
    bool disposed_ = false;
    bool statsInFlight_ = false;
    core::TimerHandle statsTimer_;
    std::optional<QString> lastConnectionState_;
    std::optional<QString> lastIceState_;
    qint64 lastConnectionChangeMs_ = 0;
    qint64 lastIceChangeMs_ = 0;
    InboundAudioWatch inboundWatch_;
};

// The webrtcbin STUN and TURN texts of a JSON list {"urls", "username", "credential"}:
// "stun://host:port" and "turn(s)://user:credential@host:port[?transport=tcp]".
struct GstIceServers {
    std::optional<QString> stunServer;
    QStringList turnServers;
    static GstIceServers fromJson(const QJsonArray& servers);
};

}  // namespace velm::chat
