#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/models/call.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class CallService;
}

namespace velm::app {

class SnackBarHost;

// The placement of an outgoing call, shared by whoever placed it and its call screen.
using CallPlacement = std::shared_ptr<core::Completer<chat::Call>>;

// The full-screen page of a call: the other party, a status line that follows the engine's
// call, and Accept and Decline, or Mute, Speaker and End. It never changes the call itself:
// every action goes to the engine, and it closes when the engine publishes the ended call.
class ActiveCallScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    // "pending" (End alone), "none", "incoming" (Decline, Accept) or "active" (Mute, Speaker, End).
    Q_PROPERTY(QString controls READ controls NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    Q_PROPERTY(bool speakerOn READ speakerOn NOTIFY changed)

public:
    struct Input {
        std::optional<QString> seedPeerId;
        std::optional<QString> seedPeerName;
        // Present for an outgoing call whose placement is under way.
        CallPlacement start;
    };
    // What the screen asks of its route: whether it is still on top, and to close it.
    struct Route {
        std::function<bool()> isShown;
        std::function<void()> close;
    };

    ActiveCallScreen(Input input, QPointer<SnackBarHost> snackBars, QObject* parent = nullptr);
    ~ActiveCallScreen() override;

    // Once its route exists: attaches to the engine (now or whenever it comes), starts the
    // ticker and the placement.
    void start(Route route);

    QString peerName() const;
    QString peerId() const;
    QString statusLine() const;
    QString controls() const;
    bool muted() const;
    bool speakerOn() const;
    bool isClosing() const { return closing_; }
    bool placementPending() const { return pending_; }
    const std::optional<chat::Call>& shownCall() const { return call_; }

    Q_INVOKABLE void endCall();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void accept();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleSpeaker();
    Q_INVOKABLE void minimize();

Q_SIGNALS:
    void changed();

private:
    void attach(chat::CallService* engine);
    void onCall(const std::optional<chat::Call>& call);
    void closeScreen(const std::optional<QString>& sentence);
    void tick();
    bool shown() const;
    // Runs on after the screen is gone: End pressed meanwhile still hangs the call up, and a
    // minimised screen's failure still shows its sentence.
    static QCoro::Task<> runPlacement(QPointer<ActiveCallScreen> self, CallPlacement placement,
                                      std::shared_ptr<bool> endRequested, QPointer<SnackBarHost> snackBars,
                                      std::optional<QString> seedId, QString seedName);
    void placementSucceeded(const chat::Call& call);
    void placementFailed(const QString& sentence);
    static QCoro::Task<> runAccept(QPointer<ActiveCallScreen> self, QPointer<chat::CallService> engine);

    Input input_;
    QPointer<SnackBarHost> snackBars_;
    Route route_;
    QPointer<chat::CallService> engine_;
    QMetaObject::Connection callConnection_;
    QMetaObject::Connection engineConnection_;
    QMetaObject::Connection togglesConnection_;
    std::optional<chat::Call> call_;
    std::optional<QString> placedCallId_;
    qint64 elapsed_ = 0;
    core::TimerHandle ticker_;
    bool pending_ = false;
    std::shared_ptr<bool> endRequestedWhilePending_ = std::make_shared<bool>(false);
    bool closing_ = false;
    bool started_ = false;
};

}  // namespace velm::app
