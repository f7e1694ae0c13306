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

    // The devices a call of the program opens, tried at each call: the sound server's
    // microphone and speaker when both open, else none (a call never sends a tone in the
    // microphone's place). VELM_CALL_AUDIO=test asks for the test tone and a fake sink
    // instead, for runs on machines without sound.
    static std::optional<CallAudioDevices> choose();
    // The choice once the sound server's microphone and speaker were tried.
    static std::optional<CallAudioDevices> pick(bool microphoneOpens, bool speakerOpens);
};

// A call's media connection over GStreamer's webrtcbin: Opus over RTP, DTLS-SRTP, ICE over
// the given STUN and TURN servers. GStreamer calls back on its own threads; every callback
// is carried to this object's thread as a queued call, and nothing here waits for one.
class GstCallPeerConnection final : public CallPeerConnection {
    Q_OBJECT
public:
    static constexpr qint64 kStatsIntervalMs = 2000;
    // How often the connection looks whether the local address its media runs over is
    // still this machine's.
    static constexpr qint64 kPathCheckIntervalMs = 500;

    struct IceCredentials {
        QString ufrag;
        QString pwd;
    };

    // Without devices, those CallAudioDevices::choose() finds; initialize() fails without any.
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
    // The ICE password of a description, "?" without one.
    static QString icePwdOf(const QString& sdp);
    // New random credentials of 32 ICE characters each, as webrtcbin makes its first ones.
    static IceCredentials freshIceCredentials();
    // The description with every "a=ice-ufrag:" and "a=ice-pwd:" line giving these.
    static QString withIceCredentials(const QString& sdp, const IceCredentials& credentials);
    // The microphone's audio goes through echo cancellation, noise suppression and gain
    // control, and the probe of what the speaker plays is on the received stream.
    bool cancelsEcho() const;
    // The microphone's processing as a pipeline fragment, against the probe of that name.
    static QByteArray voiceProcessing(const QByteArray& probeName);

    struct Shared;

private:
    void requireLive() const;
    // The local description of a new offer or answer, once it is set; with credentials, an
    // ICE restart's.
    QCoro::Task<SessionDescription> describe(bool offer, std::optional<IceCredentials> credentials);
    // Starts the ICE agent's checks of the call's stream over (the remote candidates go, the
    // pair in use carries media until a new one is chosen); why not, when it cannot.
    std::optional<QString> restartAgent();
    // The address of this machine that the media runs over, when the selected pair starts
    // at a host candidate.
    std::optional<QString> selectedHostAddress() const;
    // Whether that address has just been found gone from this machine: this ICE agent
    // gathers once, so no restart can bring the call onto a new address and the connection
    // has failed. True when the state changed to failed (not yet reported).
    bool notePathLoss();
    // Reports the connection failed once its path's address is gone.
    void checkPath();
    // Reports failed on a later turn: the engine may replace this connection on the report.
    void reportFailedLater(QString why);
    void addToAgent(const IceCandidate& candidate);
    // After an ICE restart the peer knows none of this side's candidates any more.
    void republishCandidates();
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
    QList<IceCandidate> published_;
    core::TimerHandle pathTimer_;
    bool pathLost_ = false;
    // The ufrag of the peer's last description: an offer with another one restarts ICE.
    std::optional<QString> remoteUfrag_;
    bool answerRestarts_ = false;
    // A restart offer is out: the peer's candidates wait for its answer's credentials.
    bool restartOffered_ = false;
    bool failOnAnswer_ = false;  // that restart has no address to run over
    QList<IceCandidate> heldRemote_;
};

// The webrtcbin STUN and TURN texts of a JSON list {"urls", "username", "credential"}:
// "stun://host:port" and "turn(s)://user:credential@host:port[?transport=tcp]".
struct GstIceServers {
    std::optional<QString> stunServer;
    QStringList turnServers;
    static GstIceServers fromJson(const QJsonArray& servers);
};

}  // namespace velm::chat
